/*
 * Checks how the nested suites of a report become flat rows, each with a key made of file, title
 * path and project joined by double colons. Inline JSON is read into a report and flattened, and
 * the stored rows of a run and the pairs of key and test are held to the same walk, so keys match
 * wherever they are compared. Other tests pin how durations, statuses and error texts are derived.
 * The cached rows outlive a single call, so their test uses run ids of its own.
 */
#include "report/cross_run.h"

#include <gtest/gtest.h>

namespace {

// Unreadable JSON is recorded as a failure and gives an empty report, so tests check the row count
// before they index into the rows where a crash would hide the cause.
report::Report read(const std::string& text) {
  auto r = report::read_report(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? *r : report::Report{};
}

std::vector<std::string> keys(const report::Report& r) {
  std::vector<std::string> out;
  for (const auto& row : report::flatten_tests(r)) out.push_back(row.key);
  return out;
}

TEST(TestKey, FilesAndTitlePaths) {
  // A suite without a file takes its parent's, and a blank file falls back to the trimmed title,
  // as with a.spec.ts. Titles of top suites stay out of the path, and blank suite titles are
  // skipped. Suite titles are trimmed, but spec titles and non-blank files are kept as written.
  const report::Report r = read(R"({"suites":[
    {"title":"ignored","file":"e2e/cart.spec.ts","specs":[
       {"title":"adds item","tests":[{"projectName":"chromium"},{"projectName":"firefox"}]},
       {"title":"","tests":[{"projectName":"webkit"}]}],
     "suites":[
       {"title":" Cart ","specs":[{"title":" spaced ","tests":[{}]}],
        "suites":[{"title":"   ","suites":[{"title":"Deep","file":"own.ts","specs":[{"title":"x","tests":[{"projectName":"p"}]}]}],
                   "specs":[{"title":"adds item","tests":[{"projectName":"chromium"}]},{"title":"","tests":[{"projectName":"c"}]}]}]},
       {"title":"Sibling","specs":[{"title":"s","tests":[{"projectName":"p"}]}]}]},
    {"title":"  a.spec.ts  ","file":"  ","specs":[{"title":"t","tests":[{"projectName":"p"}]}],
     "suites":[{"title":"Child","specs":[{"title":"u","tests":[{"projectName":"p"}]}]}]},
    {"title":"t","file":" lead.ts","specs":[{"title":"v","tests":[{"projectName":"p"}]},{"title":"no tests"}]}]})");
  // A suite's own specs come before its child suites, even where the JSON lists the suites first,
  // as the blank suite under Cart does. A spec with an empty title there leaves just Cart, without
  // a trailing separator, and a spec without tests gives no row.
  EXPECT_EQ(keys(r), (std::vector<std::string>{
                         "e2e/cart.spec.ts::adds item::chromium",
                         "e2e/cart.spec.ts::adds item::firefox",
                         "e2e/cart.spec.ts::::webkit",
                         "e2e/cart.spec.ts::Cart \u203A  spaced ::",
                         "e2e/cart.spec.ts::Cart \u203A adds item::chromium",
                         "e2e/cart.spec.ts::Cart::c",
                         "own.ts::Cart \u203A Deep \u203A x::p",
                         "e2e/cart.spec.ts::Sibling \u203A s::p",
                         "a.spec.ts::t::p",
                         "a.spec.ts::Child \u203A u::p",
                         " lead.ts::v::p",
                     }));
  const auto rows = report::flatten_tests(r);
  EXPECT_EQ(rows[3].title, " spaced ");
  // One of the two spaces before the word belongs to the separator and the other to the spec's
  // title.
  EXPECT_EQ(rows[3].titlePath, "Cart \u203A  spaced ");
  EXPECT_EQ(rows[6].file, "own.ts");
  std::vector<std::vector<std::string>> titles;
  report::walk_tests(r, [&](std::string_view, std::string_view, const report::Spec&, const report::Test&,
                            const std::vector<std::string>& t) { titles.push_back(t); });
  // The walk passes the suite titles alone: the spec's own title x is absent, and so is the blank
  // suite between Cart and Deep.
  EXPECT_EQ(titles[6], (std::vector<std::string>{"Cart", "Deep"}));
  // The stored rows of a run follow the same walk, row for row.
  report::SavedRun run;
  run.id = "run";
  run.timestamp = "when";
  run.report = r;
  const auto stored = report::run_tests_of(run);
  ASSERT_EQ(stored.size(), rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(stored[i], (report::RunTest{"run", "when", rows[i].key, rows[i].file, rows[i].titlePath, rows[i].project,
                                          rows[i].status, rows[i].durationMs, rows[i].tags}))
        << i;
  }
}

TEST(TestKey, BlankSuiteTitlesAddNothing) {
  const report::Report r = read(R"({"suites":[{"title":"x","file":"login.spec.ts","suites":[
    {"title":"Auth","suites":[{"title":" ","specs":[{"title":"logs in","tests":[{"projectName":"chromium"}]}]}]}]}]})");
  const auto rows = report::flatten_tests(r);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].key, "login.spec.ts::Auth \u203A logs in::chromium");
  EXPECT_EQ(rows[0].titlePath, "Auth \u203A logs in");
}

TEST(TestRows, DurationsStatusesAndErrorTexts) {
  // 2500 characters exceed both limits, 300 for a row's message and 2000 for the full one. The 25
  // lines exceed the limit of 20; their breaks are written as JSON escapes, which the parser turns
  // into real ones.
  std::string long_line(2500, 'x');
  std::string lines;
  for (int i = 1; i <= 25; ++i) lines += "line" + std::to_string(i) + "\\n";
  const report::Report r = read(R"({"suites":[{"title":"f","specs":[
    {"title":"retry","tags":["@a","@b"],"tests":[{"projectName":"c","status":"flaky","results":[
      {"status":"failed","duration":1200.5,"errors":[{"message":"\u001b[31m\u001b[0m"},{"message":"\u001b[31mError: boom\u001b[0m\r\nsecond"}]},
      {"status":"passed","duration":300}]}]},
    {"title":"none","tests":[{"status":"expected"}]},
    {"title":"long","tests":[{"status":"unexpected","results":[{"errors":[{"message":")" +
                                long_line + R"("}]}]}]},
    {"title":"many","tests":[{"status":"unexpected","results":[{"errors":[{"message":")" +
                                lines + R"("}]}]}]},
    {"title":"nl","tests":[{"status":"timedOut","results":[{"errors":[{"message":"\nafter"},{"message":"later"}]}]}]}]}]})");
  const auto rows = report::flatten_tests(r);
  ASSERT_EQ(rows.size(), 5u);
  // The durations of the attempts are added: 1200.5 + 300 = 1500.5.
  EXPECT_EQ(rows[0].durationMs, 1500.5);
  EXPECT_EQ(rows[0].status, "flaky");
  EXPECT_EQ(rows[0].tags, (std::vector<std::string>{"@a", "@b"}));
  // The first error holds only colour codes and is empty once they are removed, so the second is
  // used. A row keeps its first line, cut before the carriage return.
  EXPECT_EQ(rows[0].errorMessage, std::optional<std::string>("Error: boom"));
  EXPECT_EQ(rows[1].durationMs, 0.0);
  EXPECT_FALSE(rows[1].errorMessage.has_value());
  EXPECT_EQ(rows[2].errorMessage->size(), 300u);
  // The message starts with a line break, so its first line is empty. That is still a message,
  // distinct from none, and the later error is not used instead.
  EXPECT_EQ(rows[4].errorMessage, std::optional<std::string>(""));
  const auto& tests = r.suites[0].specs;
  EXPECT_EQ(report::full_error_message(tests[2].tests[0])->size(), 2000u);
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += (i > 1 ? "\n" : "") + std::string("line") + std::to_string(i);
  EXPECT_EQ(report::full_error_message(tests[3].tests[0]), std::optional<std::string>(twenty));
  // The full text keeps both lines, without colour codes and with the carriage return dropped.
  EXPECT_EQ(report::full_error_message(tests[0].tests[0]), std::optional<std::string>("Error: boom\nsecond"));
  EXPECT_FALSE(report::full_error_message(tests[1].tests[0]).has_value());
  // The counts add up to 4 of 5 rows: one expected, two unexpected and one flaky. The timedOut row
  // falls in none of them.
  EXPECT_EQ(report::count_by_status(rows), (report::StatusCounts{1, 2, 1, 0}));
  EXPECT_EQ(
      to_json(rows[1]).dump(),
      R"({"key":"f::none::","file":"f","title":"none","titlePath":"none","tags":[],"project":"","status":"expected","durationMs":0.0})");
}

TEST(TestRows, CountByStatusIsExact) {
  std::vector<report::TestRow> rows(4);
  rows[0].status = "expected";
  rows[1].status = "expected";
  rows[2].status = "unexpected";
  rows[3].status = "timedOut";
  EXPECT_EQ(report::count_by_status(rows), (report::StatusCounts{2, 1, 0, 0}));
}

TEST(TestRows, StoredRowsOfARun) {
  report::SavedRun run;
  run.id = "2024-01-01_00-00-00";
  run.timestamp = "2024-01-01T00:00:00+00:00";
  run.report = read(R"({"suites":[{"title":"f","specs":[{"title":"a","tags":["t"],"tests":[
    {"projectName":"p","status":"flaky","results":[{"duration":120,"errors":[{"message":"e"}]},{"duration":80}]},
    {"projectName":"q","status":"skipped"}]}]}]})");
  const auto tests = report::run_tests_of(run);
  ASSERT_EQ(tests.size(), 2u);
  // One spec run in two projects gives two rows. The first adds 120 and 80 to 200 and takes its
  // status from the test, not from its attempts.
  EXPECT_EQ(tests[0], (report::RunTest{run.id, run.timestamp, "f::a::p", "f", "a", "p", "flaky", 200.0, {"t"}}));
  EXPECT_EQ(tests[1].test_key, "f::a::q");
  const auto pairs = report::tests_by_key(run.report);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[1].first, "f::a::q");
  // The pair points into the run's own report, so that report must outlive the pairs and stay
  // unchanged while they are used.
  EXPECT_EQ(pairs[1].second, &run.report.suites[0].specs[0].tests[1]);
}

TEST(FlattenCache, SharesRowsPerFolderAndRunAndEmptiesWhenFull) {
  report::SavedRun run;
  run.id = "cache-run";
  run.report = read(R"({"suites":[{"title":"f","specs":[{"title":"a","tests":[{}]}]}]})");
  const auto first = report::flatten_tests_cached("/reports/a", run);
  // Comparing the handles, not the rows, shows that the second call reused the stored result. For
  // the other folder the handles differ while the rows are equal, so the folder is part of the
  // cache key.
  EXPECT_EQ(report::flatten_tests_cached("/reports/a", run), first);
  const auto other_folder = report::flatten_tests_cached("/reports/b", run);
  EXPECT_NE(other_folder, first);
  EXPECT_EQ(*other_folder, *first);
  // Fill the cache to its limit with other runs; the next new run empties it.
  for (int i = 0; i < 600; ++i) {
    report::SavedRun other = run;
    // The report stays the same and the id changes, which is enough to make a new entry.
    other.id = "fill-" + std::to_string(i);
    report::flatten_tests_cached("/reports/a", other);
  }
  // A different handle for the same folder and run shows that the entry was dropped and the rows
  // were built again.
  EXPECT_NE(report::flatten_tests_cached("/reports/a", run), first);
}

}  // namespace
