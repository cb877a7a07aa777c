/*
 * Checks that a FlatReport, filled one spec at a time through add(), reads the same as the nested
 * Report that to_report() builds from it. mixed() supplies a small report of awkward rows, and
 * walked() turns a walk over either form into rows that can be compared. The first test looks
 * inside the tree itself, which matters because the later tests take that tree as the reference.
 * The flat writers hand their text to a callback, so the tests join the pieces before comparing
 * them with the tree's text.
 */
#include "report/flat_report.h"

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "report/cross_run.h"
#include "report/step_report.h"

namespace {

using report::FlatReport;
using Outcome = FlatReport::Outcome;

// Plain data for one add() call; the order of the array is the order in which the specs reach the
// report.
struct Row {
  const char* suite;
  const char* title;
  const char* project;
  Outcome outcome;
  double ms;
  const char* message;
  std::vector<std::string> tags;
};

// Suites met again after another one, a suite title that is only white space, empty
// titles and projects, failures with and without a message (one of seven lines with
// colour codes and a CRLF), skips, tags changing from one spec to the next.
FlatReport mixed() {
  const std::vector<Row> rows = {
      {"tests.test_login", "test_ok[chromium]", "chromium", Outcome::kPassed, 500, "", {"smoke", "regression"}},
      {"tests.test_cart", "test_add[firefox]", "firefox", Outcome::kFailed, 12, "assert 1 == 2", {"smoke"}},
      {"tests.test_login", "", "", Outcome::kSkipped, 0, "", {}},
      {"  ", "test_blank_class", "", Outcome::kPassed, 3, "", {}},
      {"tests.test_cart",
       "test_long[webkit]",
       "webkit",
       Outcome::kFailed,
       2.5,
       "\x1b[31mline 1\x1b[0m\r\nline 2\nline 3\nline 4\nline 5\nline 6\nline 7\n",
       {"PROJ-1"}},
      {"tests.test_cart", "test_no_message", "", Outcome::kFailed, 1, "", {"PROJ-1"}},
      {"(no class)", "test_é[admin-1]", "admin-1", Outcome::kPassed, 1e6, "", {}},
  };
  FlatReport flat;
  for (const Row& r : rows) {
    FlatReport::SpecFields spec;
    spec.title = r.title;
    spec.project = r.project;
    spec.outcome = r.outcome;
    spec.duration_ms = r.ms;
    spec.message = r.message;
    // The tags are passed by pointer into rows, which is gone once mixed() returns. The report is
    // read after that, so it must not depend on this pointer by then.
    spec.tags = &r.tags;
    // Specs are grouped by suite title, not by neighbourhood: the third row joins the suite opened
    // by the first although a cart row lies between them. Seven rows therefore end up in four
    // suites.
    flat.add(r.suite, spec);
  }
  // The totals are assigned directly, separately from the add() calls. The three counts agree with
  // the outcomes above: 3 passed, 3 failed, 1 skipped.
  flat.stats.startTime = "2025-01-01T00:00:00.000000";
  flat.stats.duration = 1000516.5;
  flat.stats.expected = 3;
  flat.stats.unexpected = 3;
  flat.stats.skipped = 1;
  return flat;
}

using WalkRow = std::tuple<std::string, std::string, std::string, std::string, std::vector<std::string>, double,
                           std::vector<std::string>>;

// A template, so that the flat form and the tree go through the same callback and a difference can
// come only from the walk itself.
template <class R>
std::vector<WalkRow> walked(const R& report) {
  std::vector<WalkRow> rows;
  report::walk_tests(report, [&](std::string_view file, std::string_view title_path, const report::Spec& spec,
                                 const report::Test& test, const std::vector<std::string>& titles) {
    // The text is copied into owned strings, so the rows stay valid after the report and the walk
    // are gone.
    rows.emplace_back(std::string(file), std::string(title_path), std::string(test.projectName),
                      std::string(test.status), report::strings_of(spec.tags), report::duration_sum(test), titles);
  });
  return rows;
}

TEST(FlatReport, HoldsTheTreeItWasGivenSuiteBySuite) {
  const report::Report tree = mixed().to_report();
  // Suites stand in the order of their first spec: login, cart, the white-space title, then "(no
  // class)".
  ASSERT_EQ(tree.suites.size(), 4u);
  EXPECT_EQ(tree.suites[0].title, "tests.test_login");
  EXPECT_EQ(tree.suites[0].file, std::optional<std::string>("tests.test_login"));
  EXPECT_FALSE(tree.suites[0].suites.has_value());
  ASSERT_EQ(tree.suites[0].specs.size(), 2u);
  EXPECT_EQ(tree.suites[1].specs.size(), 3u);
  const report::Spec& failed = tree.suites[1].specs[0];
  EXPECT_FALSE(failed.ok);
  ASSERT_EQ(failed.tests.size(), 1u);
  EXPECT_EQ(failed.tests[0].expectedStatus, "passed");
  EXPECT_EQ(failed.tests[0].status, "unexpected");
  ASSERT_EQ(failed.tests[0].results.size(), 1u);
  EXPECT_EQ(failed.tests[0].results[0].status, "failed");
  EXPECT_EQ(failed.tests[0].results[0].errors,
            (report::List<report::TestError>{report::TestError{report::Text("assert 1 == 2")}}));
  // A failure without a message has an empty error list, not an error with empty text; its status
  // alone tells that it failed.
  EXPECT_TRUE(tree.suites[1].specs[2].tests[0].results[0].errors.empty());
  const report::Spec& skipped = tree.suites[0].specs[1];
  // A skipped spec still counts as ok; only the statuses below set it apart from a passed one.
  EXPECT_TRUE(skipped.ok);
  EXPECT_EQ(skipped.tests[0].status, "skipped");
  EXPECT_EQ(skipped.tests[0].results[0].status, "skipped");
  EXPECT_EQ(tree.stats, mixed().stats);
  EXPECT_EQ(mixed().size(), 7u);
}

// Every reader of a flat report gives what the same reader gives for its tree.
TEST(FlatReport, WritersAndWalksGiveWhatTheTreeGives) {
  const FlatReport flat = mixed();
  const report::Report tree = flat.to_report();
  std::string compact;
  report::write_compact(flat, [&](std::string_view piece) { compact += piece; });
  EXPECT_EQ(compact, report::to_compact(tree));
  std::string printed;
  report::render_report(flat, [&](std::string_view piece) { printed += piece; });
  EXPECT_EQ(printed, report::render_report(tree));
  EXPECT_EQ(walked(flat), walked(tree));

  // With no suites at all, the writers must still produce the same surrounding text as for an
  // empty tree.
  const FlatReport empty;
  std::string empty_compact;
  report::write_compact(empty, [&](std::string_view piece) { empty_compact += piece; });
  EXPECT_EQ(empty_compact, report::to_compact(empty.to_report()));
  std::string empty_printed;
  report::render_report(empty, [&](std::string_view piece) { empty_printed += piece; });
  EXPECT_EQ(empty_printed, report::render_report(empty.to_report()));
}

// A report far larger than one piece of output is handed over in pieces, byte for byte
// the tree's text.
TEST(FlatReport, ALargeReportIsWrittenInPieces) {
  FlatReport flat;
  const std::vector<std::string> tags = {"smoke"};
  for (int i = 0; i < 5000; ++i) {
    const std::string title = "test_" + std::to_string(i) + "[chromium]";
    FlatReport::SpecFields spec;
    spec.title = title;
    spec.project = "chromium";
    spec.outcome = i % 10 == 0 ? Outcome::kFailed : Outcome::kPassed;
    spec.message = i % 10 == 0 ? "assert False" : "";
    spec.duration_ms = i;
    spec.tags = &tags;
    // Fifty neighbouring specs share a suite, so i = 0 to 49 go to test_mod0 and the 5000 specs
    // fill 100 suites.
    flat.add("tests.test_mod" + std::to_string(i / 50), spec);
  }
  const report::Report tree = flat.to_report();
  std::size_t pieces = 0;
  std::string compact, printed;
  report::write_compact(flat, [&](std::string_view piece) {
    compact += piece;
    ++pieces;
  });
  // At least three calls are required, so a writer that gathers the whole text and hands it over
  // once fails here.
  EXPECT_GT(pieces, 2u);
  EXPECT_EQ(compact, report::to_compact(tree));
  report::render_report(flat, [&](std::string_view piece) { printed += piece; });
  EXPECT_EQ(printed, report::render_report(tree));
}

}  // namespace
