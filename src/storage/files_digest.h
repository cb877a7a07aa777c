// The rows digest of a run folder ("run-rows.digest" beside run.json): the per-test rows
// of the run in report order, as much of each as the history queries read (file, title
// path, project, status, duration, tags and, for an "unexpected" row, its short error
// text), stamped like the run's head with the state of the run.json it was taken from.
// The history readers of the file storage read it instead of parsing the whole record.
//
// The form is length-prefixed text that reads without a JSON tree: a line "ombrix-rows
// 1", a line with the stamp, a line with the row count, then per row its texts as
// "<byte count>:<bytes>" (file, title path, project, status), the duration and the tag
// count each ended by ';', the tags, "-" or the error text prefixed by '+', and '\n'.
// Any text may hold any byte. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/cross_run.h"
#include "report/run_test.h"

namespace storage {

// One row of a digest; the texts view the digest that holds it.
struct DigestRow {
  std::string_view file;
  std::string_view title_path;
  std::string_view project;
  std::string_view status;
  double duration_ms = 0;
  std::size_t first_tag = 0;  // the row's tags are RowsDigest::tags[first_tag, end_tag)
  std::size_t end_tag = 0;
  std::optional<std::string_view> error_message;  // only on "unexpected" rows
};

// A read digest. It owns its text: the views of its rows stay valid while it lives,
// moved or not.
struct RowsDigest {
  std::unique_ptr<const std::string> text;
  std::vector<DigestRow> rows;
  std::vector<std::string_view> tags;

  // The row's test key (report::test_key), written into `out`.
  static void key_into(std::string& out, const DigestRow& row);
  // The row as report::run_tests_of gives it, with the run's id and timestamp.
  report::RunTest run_test(const DigestRow& row, const std::string& run_id, const std::string& timestamp) const;
};

// The digest text of a run's rows (report::flatten_tests) under `stamp`.
std::string encode_rows_digest(std::string_view stamp, const std::vector<report::TestRow>& rows);
// The same text made straight from the report, without a list of its rows.
std::string encode_rows_digest(std::string_view stamp, const report::Report& report);
std::string encode_rows_digest(std::string_view stamp, const report::FlatReport& report);
// The digest in `text` when it is whole and names `stamp`; none when it is damaged, cut
// short or of another state of the record.
std::optional<RowsDigest> decode_rows_digest(std::string text, std::string_view stamp);

}  // namespace storage
