// Test rows and the test key: the flat, per-test view of a report that everything
// comparing tests across runs works on.
//
// The walk visits the report depth first: top-level suites in order, and within a suite
// its own specs (each spec's tests in order) before its child suites. Each test gets
//   file       the nearest enclosing suite's `file` that is not blank (JavaScript white
//              space), taken as written; for a top-level suite without one, its title
//              trimmed;
//   title path the titles of the enclosing child suites (never the top-level suite's),
//              trimmed, blank ones left out, then the spec's title as written when not
//              empty, joined by " › ";
//   test key   file + "::" + title path + "::" + the test's projectName, unescaped.
// The key is the identity of a test in storage, history, the catalog, requirements,
// releases and the exports: changing any detail of it changes every stored identity.
//
// Everything is a pure function of its input, except the flatten cache: one process-wide
// map (report folder, run id) -> shared immutable rows, at most 512 entries, emptied whole
// by the insert that finds it full, its lock held only for lookup and insert.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "report/flat_report.h"
#include "report/report.h"
#include "report/run_test.h"
#include "report/saved_run.h"
#include "report/tally.h"

namespace report {

struct TestRow {
  std::string key;
  std::string file;
  std::string title;  // the spec's title as stored
  std::string titlePath;
  std::vector<std::string> tags;
  std::string project;
  std::string status;
  double durationMs = 0;
  // First line of the first usable error message, at most 300 code points.
  std::optional<std::string> errorMessage;
  bool operator==(const TestRow&) const = default;
};

using StatusCounts = Tally;  // other statuses are not counted

// Called once per test in walk order with (file, title path, spec, test, the enclosing
// child-suite titles as they enter the title path). The texts are valid for the call.
using TestVisitor = std::function<void(std::string_view file, std::string_view title_path, const report::Spec& spec,
                                       const report::Test& test, const std::vector<std::string>& suite_titles)>;

void walk_tests(const report::Report& report, const TestVisitor& visitor);
// The same walk of a flat report's tree, which is never built.
void walk_tests(const report::FlatReport& report, const TestVisitor& visitor);
// One suite, given the file it inherits and the titles that apply to its specs.
void walk_suite(const report::Suite& suite, std::string_view inherited_file,
                const std::vector<std::string>& suite_titles, const TestVisitor& visitor);

inline constexpr std::string_view kTitleSeparator = " \u203A ";
std::string test_key(std::string_view file, std::string_view title_path, std::string_view project);

// The sum of the durations of the test's results (its row's durationMs).
double duration_sum(const report::Test& test);

// One row per test, in walk order; rows with equal keys all stay.
std::vector<TestRow> flatten_tests(const report::Report& report);
// (test key, the report's test record) in walk order; valid while the report is.
std::vector<std::pair<std::string, const report::Test*>> tests_by_key(const report::Report& report);

using SharedRows = std::shared_ptr<const std::vector<TestRow>>;
// The rows of a stored run, from or into the flatten cache under (report_dir, run.id).
SharedRows flatten_tests_cached(const std::filesystem::path& report_dir, const report::SavedRun& run);

StatusCounts count_by_status(const std::vector<TestRow>& rows);

// The first error message of the test's results (in order) that is not empty once its
// terminal control sequences are removed; that stripped text.
std::optional<std::string> first_usable_message(const report::Test& test);
// Its first line, at most 300 code points.
std::optional<std::string> stripped_error_message(const report::Test& test);
// Its first 20 lines joined by "\n", at most 2000 code points.
std::optional<std::string> full_error_message(const report::Test& test);

// The stored per-test rows of a run: its TestRows with run id and timestamp added and
// the title and error text dropped, in walk order.
std::vector<report::RunTest> run_tests_of(const report::SavedRun& run);

// JSON forms, keys in field order (`errorMessage` left out when absent).
common::Json to_json(const TestRow& row);

}  // namespace report
