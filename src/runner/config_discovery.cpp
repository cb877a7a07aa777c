/*
 * Finds Playwright configs by file name and answers questions about them by regex search over
 * their text. The folder listing is the base for the reporter checks, which read the files it
 * names, while project names are taken from whichever config the caller gives. File text is
 * decoded lossily before matching, so bad bytes never stop a search.
 */
#include "runner/config_discovery.h"

#include <algorithm>
#include <system_error>

#include "common/file_io.h"
#include "common/regex.h"
#include "common/utf8.h"

namespace runner {

namespace fs = std::filesystem;

std::vector<std::string> list_playwright_configs(const fs::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::string name = common::decode_lossy(it->path().filename().native());
    if (!common::compiled<CONFIG_FILE>().find(name)) continue;
    // Kept apart from `ec`, so an entry whose type cannot be read is skipped without ending the
    // listing.
    std::error_code type;
    if (!fs::is_regular_file(it->path(), type)) continue;
    out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> list_projects_from_config(const fs::path& folder, std::string_view config_name) {
  auto bytes = common::read_file(folder / config_name);
  if (!bytes.ok()) return {};
  return written_project_names(common::decode_lossy(*bytes));
}

std::vector<std::string> written_project_names(std::string_view input) {
  const std::string text = common::decode_lossy(input);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (auto m = common::compiled<NAME>().find(text, start)) {
    // A match holds at least `name:` and two quotes, so each search starts further on and the loop
    // ends. For `name: 'chromium'`, group 1 is the quote and group 2 is chromium.
    start = m->end();
    const std::string_view name = m->group(text, 2);
    if (m->group(text, 1) == "`" && name.find("${") != std::string_view::npos) continue;
    out.emplace_back(name);
  }
  return out;
}

bool names_json_reporter(std::string_view input) {
  return common::compiled<JSON_REPORTER>().find(common::decode_lossy(input)).has_value();
}

namespace {

std::optional<bool> file_names_json_reporter(const fs::path& file) {
  auto bytes = common::read_file(file);
  if (!bytes.ok()) return std::nullopt;
  return names_json_reporter(*bytes);
}

}  // namespace

std::optional<bool> config_names_json_reporter(const fs::path& folder, std::string_view config_name) {
  const auto configs = list_playwright_configs(folder);
  // Requiring a listed name also keeps the read inside the folder, since listed names are bare
  // file names.
  if (std::find(configs.begin(), configs.end(), config_name) == configs.end()) return std::nullopt;
  return file_names_json_reporter(folder / config_name);
}

std::vector<std::string> configs_without_json_reporter(const fs::path& folder) {
  std::vector<std::string> out;
  for (auto& name : list_playwright_configs(folder)) {
    // The result has three states: an empty optional does not equal false, so an unreadable config
    // is left out, not reported as lacking the reporter.
    if (file_names_json_reporter(folder / name) == false) out.push_back(std::move(name));
  }
  return out;
}

}  // namespace runner
