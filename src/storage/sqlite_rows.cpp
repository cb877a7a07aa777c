#include "storage/sqlite_rows.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include <zlib.h>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/utf8.h"
#include "report/cross_run.h"

namespace storage {
std::uint32_t clamp_count(std::int64_t v) {
  if (v < 0) return 0;
  return static_cast<std::uint32_t>(std::min<std::int64_t>(v, std::numeric_limits<std::uint32_t>::max()));
}

std::optional<std::uint32_t> ColumnReader::optional_u32(int col) {
  const auto v = keep(row.optional_int64(col));
  if (!v) return std::nullopt;
  return clamp_count(*v);
}

namespace {

// Columns 0 to 7 of a run row (id, timestamp, workflow, workflow_name, config, project,
// env, script) into a run summary or a saved run: both name these members alike.
template <class Run>
void read_run_head(ColumnReader& c, Run& run) {
  run.id = c.text(0);
  run.timestamp = c.text(1);
  run.workflow = c.optional_text(2);
  run.workflow_name = c.optional_text(3);
  run.config = c.optional_text(4);
  run.project = c.optional_text(5);
  run.env = c.optional_text(6);
  run.script = c.optional_text(7);
}

// Columns 8 to 13 of a run row: the four counts as stored, the duration, the retry attempt.
struct RunCounts {
  std::int64_t passed;
  std::int64_t failed;
  std::int64_t flaky;
  std::int64_t skipped;
  double duration_ms;
  std::optional<std::uint32_t> retry_attempt;
};

// Read in column order (braced initialisation runs left to right), so the first failing
// column is the one reported.
RunCounts read_run_counts(ColumnReader& c) {
  return RunCounts{c.int64(8), c.int64(9), c.int64(10), c.int64(11), c.real(12), c.optional_u32(13)};
}

// Columns 0 to 14 of a run row into `run`; the counts as stored.
RunCounts read_run_record_head(ColumnReader& c, report::SavedRun& run) {
  read_run_head(c, run);
  const RunCounts n = read_run_counts(c);
  run.retry_attempt = n.retry_attempt;
  run.project_version = c.optional_text(14);
  return n;
}

}  // namespace

common::Result<report::RunSummary> summary_from_row(const storage::Statement& row) {
  ColumnReader c{row};
  report::RunSummary s;
  read_run_head(c, s);
  const RunCounts n = read_run_counts(c);
  s.passed = clamp_count(n.passed);
  s.failed = clamp_count(n.failed);
  s.flaky = clamp_count(n.flaky);
  s.skipped = clamp_count(n.skipped);
  // Added as 32-bit unsigned, as SavedRun::summary adds them.
  s.total = s.passed + s.failed + s.flaky + s.skipped;
  s.duration_ms = n.duration_ms;
  s.retry_attempt = n.retry_attempt;
  if (c.error) return std::move(*c.error);
  return s;
}

common::Result<report::SavedRun> row_to_run_head(const storage::Statement& row) {
  ColumnReader c{row};
  report::SavedRun run;
  read_run_record_head(c, run);
  if (c.error) return std::move(*c.error);
  return run;
}

common::Result<report::SavedRun> row_to_saved_run(const storage::Statement& row, bool* report_read) {
  ColumnReader c{row};
  report::SavedRun run;
  const RunCounts n = read_run_record_head(c, run);
  std::string report_json;
  if (const auto stored = row.blob(15)) {
    auto text = report_text(*stored);
    if (!text) return common::Error("column 15 (report_json) holds a blob that is no stored report");
    report_json = common::is_valid(*text) ? std::move(*text) : common::decode_lossy(*text);
  } else {
    report_json = c.text(15);
  }
  if (c.error) return std::move(*c.error);

  auto parsed = report::read_report(report_json);
  if (report_read != nullptr) *report_read = parsed.ok();
  if (parsed.ok()) {
    run.report = std::move(*parsed);
  } else {
    run.report.stats.startTime = run.timestamp;
    run.report.stats.duration = n.duration_ms;
    run.report.stats.expected = clamp_count(n.passed);
    run.report.stats.unexpected = clamp_count(n.failed);
    run.report.stats.flaky = clamp_count(n.flaky);
    run.report.stats.skipped = clamp_count(n.skipped);
  }
  return run;
}

common::Result<report::RunTest> row_to_run_test(const storage::Statement& row) {
  ColumnReader c{row};
  report::RunTest t;
  t.run_id = c.text(0);
  t.timestamp = c.text(1);
  t.file = c.text(3);
  t.title_path = c.text(4);
  t.project = c.text(5);
  t.status = c.text(6);
  t.duration_ms = c.real(7);
  std::string tags = c.text(8);
  if (c.error) return std::move(*c.error);
  t.test_key = report::test_key(t.file, t.title_path, t.project);
  t.tags = tags_from_json(tags).value_or(std::vector<std::string>{});
  return t;
}

// zlib level 1: the text is mostly the same field names over and over, which even the
// fastest level shrinks about twenty-fold; higher levels gain little for their time.
constexpr int kReportLevel = 1;

namespace {

// Runs one zlib stream (deflate or inflate, set up by the caller) over all of `in` to its
// end into a text that grows as needed: first by `first_room`, then by what it holds,
// in steps that zlib's 32-bit counts can describe. False when the stream fails or does
// not end with the input.
template <class Step>
bool run_stream(z_stream& z, std::string_view in, std::size_t first_room, std::string& out, Step step) {
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    const std::size_t have = out.size();
    const std::size_t room = std::max<std::size_t>(have, first_room);
    out.resize(have + std::min<std::size_t>(room, std::size_t{1} << 30));
    z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
    z.avail_out = static_cast<uInt>(out.size() - have);
    rc = step(&z);
    out.resize(out.size() - z.avail_out);
  }
  // Bytes left after the stream's end make no stored report either.
  return rc == Z_STREAM_END && z.avail_in == 0;
}

// 15 window bits plus 16: the gzip wrapper.
constexpr int kGzipWindow = 15 + 16;

}  // namespace

std::optional<std::string> stored_report(const common::Pieces& json) {
  z_stream z{};
  if (deflateInit2(&z, kReportLevel, Z_DEFLATED, kGzipWindow, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::nullopt;
  }
  // The output grows by what it holds (64 KiB first), in steps zlib's 32-bit counts can
  // describe. zlib's output does not depend on how its input is cut: the same text in
  // other pieces gives the same bytes.
  std::string out;
  std::size_t used = 0;
  int rc = Z_OK;
  const auto pump = [&](std::string_view in, int flush) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    do {
      if (used == out.size()) {
        out.resize(used + std::min<std::size_t>(std::max<std::size_t>(used, 64 * 1024), std::size_t{1} << 30));
      }
      z.next_out = reinterpret_cast<Bytef*>(out.data() + used);
      z.avail_out = static_cast<uInt>(out.size() - used);
      rc = deflate(&z, flush);
      used = out.size() - z.avail_out;
    } while (rc == Z_OK && (flush == Z_FINISH || z.avail_in > 0 || z.avail_out == 0));
    // Nothing left to do with a piece taken whole is no failure.
    if (rc == Z_BUF_ERROR && flush != Z_FINISH && z.avail_in == 0) rc = Z_OK;
  };
  json([&](std::string_view piece) {
    if (rc == Z_OK && !piece.empty()) pump(piece, Z_NO_FLUSH);
  });
  if (rc == Z_OK) pump({}, Z_FINISH);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  out.resize(used);
  out.shrink_to_fit();
  return out;
}

std::optional<std::string> report_text(std::string_view stored) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindow) != Z_OK) return std::nullopt;
  std::string out;
  const bool done =
      run_stream(z, stored, stored.size() * 24 + 4096, out, [](z_stream* s) { return inflate(s, Z_NO_FLUSH); });
  inflateEnd(&z);
  if (!done) return std::nullopt;
  return out;
}

std::vector<TestKeyParts> test_key_parts(std::string_view key) {
  constexpr std::string_view kJoin = "::";
  std::vector<TestKeyParts> out;
  for (std::size_t a = key.find(kJoin); a != std::string_view::npos; a = key.find(kJoin, a + 1)) {
    for (std::size_t b = key.find(kJoin, a + kJoin.size()); b != std::string_view::npos; b = key.find(kJoin, b + 1)) {
      TestKeyParts parts{key.substr(0, a), key.substr(a + kJoin.size(), b - a - kJoin.size()),
                         key.substr(b + kJoin.size())};
      if (report::test_key(parts.file, parts.title_path, parts.project) == key) {
        out.push_back(parts);
      }
    }
  }
  return out;
}

namespace {

template <class Tags>
std::string tags_json(const Tags& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ',';
    common::append_string(out, tags[i]);
  }
  out += ']';
  return out;
}

}  // namespace

std::string tags_to_json(const std::vector<std::string>& tags) { return tags_json(tags); }
std::string tags_to_json(const report::List<report::Text>& tags) { return tags_json(tags); }

namespace {

// The common shape, read directly: an array of strings without escapes or control
// characters, as tags_to_json writes them. Anything else is left to the JSON reader.
std::optional<std::vector<std::string>> plain_tags(const std::string& text) {
  std::size_t i = 0;
  auto skip_ws = [&] {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) {
      ++i;
    }
  };
  skip_ws();
  if (i >= text.size() || text[i] != '[') return std::nullopt;
  ++i;
  std::vector<std::string> tags;
  skip_ws();
  if (i < text.size() && text[i] == ']') {
    ++i;
  } else {
    for (;;) {
      if (i >= text.size() || text[i] != '"') return std::nullopt;
      const std::size_t start = ++i;
      while (i < text.size() && text[i] != '"') {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\\' || c < 0x20) return std::nullopt;
        ++i;
      }
      if (i >= text.size()) return std::nullopt;
      std::string_view tag(text.data() + start, i - start);
      if (!common::is_valid(tag)) return std::nullopt;
      tags.emplace_back(tag);
      ++i;
      skip_ws();
      if (i < text.size() && text[i] == ',') {
        ++i;
        skip_ws();
        continue;
      }
      if (i < text.size() && text[i] == ']') {
        ++i;
        break;
      }
      return std::nullopt;
    }
  }
  skip_ws();
  if (i != text.size()) return std::nullopt;
  return tags;
}

}  // namespace

std::optional<std::vector<std::string>> tags_from_json(const std::string& text) {
  if (auto plain = plain_tags(text)) return plain;
  auto value = common::parse(text);
  if (!value.ok() || !value->is_array()) return std::nullopt;
  std::vector<std::string> tags;
  tags.reserve(value->size());
  for (const auto& element : *value) {
    if (!element.is_string()) return std::nullopt;
    tags.push_back(element.get<std::string>());
  }
  return tags;
}

WindowClause window_clause(const std::optional<std::string>& since, const std::optional<std::string>& workflow,
                           const std::optional<std::string>& env) {
  std::vector<std::string> conditions;
  WindowClause out;
  if (since) {
    conditions.push_back("timestamp >= ?");
    out.values.push_back(*since);
  }
  if (workflow) {
    if (workflow->empty()) {
      conditions.push_back("(workflow IS NULL OR workflow = '')");
    } else {
      conditions.push_back("workflow = ?");
      out.values.push_back(*workflow);
    }
  }
  if (env) {
    conditions.push_back("COALESCE(env, '') = ?");
    out.values.push_back(*env);
  }
  for (std::size_t i = 0; i < conditions.size(); ++i) {
    out.sql += i == 0 ? "WHERE " : " AND ";
    out.sql += conditions[i];
  }
  return out;
}

}  // namespace storage
