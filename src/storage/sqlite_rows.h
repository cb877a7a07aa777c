// How rows of runs.db become records, and the window filter of the run queries.
//
// The readers take the current row of a stepped statement whose columns are in the
// fixed orders below. A column read as text, integer or real that holds NULL, or a
// value of another storage class, fails the row; the schema declares every such column
// NOT NULL, so a database the program wrote never fails this way. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/file_pieces.h"
#include "report/run_test.h"
#include "report/saved_run.h"
#include "storage/sqlite_db.h"

namespace storage {

// Summary columns (positions 0 to 13).
inline constexpr const char* kSummaryColumns =
    "id, timestamp, workflow, workflow_name, config, project, env, script, passed, failed, "
    "flaky, skipped, duration_ms, retry_attempt";
// Run columns (0 to 15): the summary columns, then project_version and report_json.
inline constexpr const char* kRunColumns =
    "id, timestamp, workflow, workflow_name, config, project, env, script, passed, failed, "
    "flaky, skipped, duration_ms, retry_attempt, project_version, report_json";
// Run head columns (0 to 14): the run columns without report_json.
inline constexpr const char* kRunHeadColumns =
    "id, timestamp, workflow, workflow_name, config, project, env, script, passed, failed, "
    "flaky, skipped, duration_ms, retry_attempt, project_version";
// Audit event columns (0 to 7), in the order SqliteStorage::row_to_audit_event reads them.
inline constexpr const char* kAuditColumns = "seq, ts, user, action, target, details_json, prev_hash, hash";
// The per-test rows joined with their run's number, their run and their test.
inline constexpr const char* kRunTestJoin =
    "run_tests rt JOIN run_keys k ON k.seq = rt.run JOIN runs r ON r.id = k.run_id "
    "JOIN test_keys t ON t.id = rt.test";
// Run-test columns (0 to 8), over kRunTestJoin; the test's number (2) is not handed out,
// its key is built from file, title path and project.
inline constexpr const char* kRunTestColumns =
    "k.run_id, r.timestamp, rt.test, t.file, t.title_path, t.project, rt.status, "
    "rt.duration_ms, rt.tags_json";

// A stored count narrowed to 32 bits: below 0 reads 0, beyond the range its largest value.
std::uint32_t clamp_count(std::int64_t v);

// The columns of the current row read one after another: a column that fails to read
// gives an empty value and leaves its error in `error`, the first failure kept, so a
// reader checks once after its last column.
struct ColumnReader {
  const storage::Statement& row;
  std::optional<common::Error> error = std::nullopt;

  std::string text(int col) { return keep(row.text(col)); }
  std::optional<std::string> optional_text(int col) { return keep(row.optional_text(col)); }
  std::int64_t int64(int col) { return keep(row.int64(col)); }
  double real(int col) { return keep(row.real(col)); }
  // A stored count clamped as clamp_count does; none for NULL.
  std::optional<std::uint32_t> optional_u32(int col);

 private:
  template <class T>
  T keep(common::Result<T> v) {
    if (v.ok()) return std::move(*v);
    if (!error) error = std::move(v).error();
    return T{};
  }
};

// A run row with its report flags false; counts clamped at 0 and narrowed to 32 bits.
common::Result<report::RunSummary> summary_from_row(const storage::Statement& row);

// The stored form of a report's compact JSON text, given in pieces: its gzip form, written
// as a blob (about a twentieth of the text for a large run); none when zlib fails.
std::optional<std::string> stored_report(const common::Pieces& json);
// The JSON text of a stored report blob; none when the bytes are no complete gzip form.
std::optional<std::string> report_text(std::string_view stored);

// A whole run. report_json is read as JSON text or as a stored report blob; a blob that
// does not inflate fails the row. A report_json that does not read as a report gives the
// fallback report (no suites; stats from the count columns and the timestamp) without
// an error; `report_read`, when given, tells which of the two the run holds.
common::Result<report::SavedRun> row_to_saved_run(const storage::Statement& row, bool* report_read = nullptr);
// A run over the head columns: the run as row_to_saved_run reads it, with an empty report.
common::Result<report::SavedRun> row_to_run_head(const storage::Statement& row);

// A per-test row; tags_json that is not a list of strings gives no tags.
common::Result<report::RunTest> row_to_run_test(const storage::Statement& row);

// The (file, title path, project) whose test key is `key`: one for each way of cutting
// the key at two of its "::" that builds it again, in order of the first cut.
struct TestKeyParts {
  std::string_view file;
  std::string_view title_path;
  std::string_view project;
  bool operator==(const TestKeyParts&) const = default;
};
std::vector<TestKeyParts> test_key_parts(std::string_view key);

// Tags as a compact JSON array of strings, and back (none when the text is no such array).
std::string tags_to_json(const std::vector<std::string>& tags);
std::string tags_to_json(const report::List<report::Text>& tags);
std::optional<std::vector<std::string>> tags_from_json(const std::string& text);

// The window filter over `runs`: "WHERE " and the conditions joined by " AND " (since,
// then workflow, then env), or the empty text without any; the values are bound as text
// to the parameters 1, 2, 3 in order.
struct WindowClause {
  std::string sql;
  std::vector<std::string> values;
};
WindowClause window_clause(const std::optional<std::string>& since, const std::optional<std::string>& workflow,
                           const std::optional<std::string>& env);

}  // namespace storage
