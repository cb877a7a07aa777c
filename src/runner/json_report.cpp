/*
 * Tries the typed reader first and, when it rejects the bytes, parses them again as plain JSON and
 * decodes `stats` and `suites` separately into a default report, so either can fail alone.
 */
#include "runner/json_report.h"

#include <system_error>

#include "common/console.h"
#include "common/file_io.h"
#include "common/json_read.h"
#include "common/utf8.h"

namespace runner {

std::optional<report::Report> read_json_report(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec) return std::nullopt;
  auto bytes = common::read_file(path);
  if (!bytes.ok() || !common::is_valid(*bytes)) return std::nullopt;
  // Bytes that fail the read or the UTF-8 check leave the file in place; past this point it goes,
  // even if parsing then fails.
  std::filesystem::remove(path, ec);

  auto typed = report::read_report(*bytes);
  if (typed.ok()) return std::move(typed).value();
  common::err_line("  [report] typed parse failed (" + typed.error().to_string() + "); salvaging stats from raw JSON");

  auto raw = common::parse(*bytes);
  if (!raw.ok()) return std::nullopt;
  report::Report salvaged;
  // JSON that is not an object, such as `[]`, still yields a report, with neither part filled in.
  if (raw->is_object()) {
    if (const auto stats = raw->find("stats"); stats != raw->end()) {
      auto read = common::decode<report::Stats>(*stats);
      if (read.ok()) salvaged.stats = std::move(read).value();
    }
    if (const auto suites = raw->find("suites"); suites != raw->end() && suites->is_array()) {
      auto read = common::decode<report::List<report::Suite>>(*suites);
      if (read.ok()) salvaged.suites = std::move(read).value();
    }
  }
  return salvaged;
}

}  // namespace runner
