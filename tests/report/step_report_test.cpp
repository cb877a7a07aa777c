/*
 * Follows a step's report to its two outputs, a folder inside the run directory and a printout on
 * stdout. copy_step_report takes the step's html-report folder when there is one and puts
 * results.json beside its files, under a name that step_dir_name builds. display_report prints a
 * title, the suites and a summary, which captured catches for comparison. Reports are parsed from
 * JSON by read or built by hand, and the folder cases work inside a TempDir.
 */
#include "report/step_report.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A parse error is recorded as a test failure and an empty report takes its place, so the caller
// still has something to compare.
report::Report read(const std::string& text) {
  auto r = report::read_report(text);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? *r : report::Report{};
}

std::string captured(const report::Report& r) {
  testing::internal::CaptureStdout();
  report::display_report(r);
  return testing::internal::GetCapturedStdout();
}

// The bar above the main title is 48 characters long, and the other bars have 49.
const std::string kRule48 = [] {
  std::string s;
  for (int i = 0; i < 48; ++i) s += "\u2501";
  return s;
}();
// Must stay below kRule48: globals of one file are initialised in the order they are defined, and
// this one copies the other.
const std::string kRule49 = kRule48 + "\u2501";

// The index counts from zero and the name from one. Letters and digits of any script, hyphens and
// underscores are kept, and each other character becomes one underscore without merging: the colon
// and the snowman at the end of the last name give two, though the snowman is three bytes in
// UTF-8.
TEST(StepReport, FolderNames) {
  EXPECT_EQ(report::step_dir_name(0, "chromium"), "step-1-chromium");
  EXPECT_EQ(report::step_dir_name(2, "Mobile Safari 2.0"), "step-3-Mobile_Safari_2_0");
  EXPECT_EQ(report::step_dir_name(0, "caf\u00e9-\u0663"), "step-1-caf\u00e9-\u0663");
  EXPECT_EQ(report::step_dir_name(0, "__a_b"), "step-1-__a_b");
  EXPECT_EQ(report::step_dir_name(9, "a/b\\c:\u2603"), "step-10-a_b_c__");
}

TEST(StepReport, CopiesTheHtmlReportAndWritesResults) {
  TempDir dir;
  const fs::path step = dir / "work";
  const fs::path run = dir / "run";
  write_file(step / "html-report/index.html", "<html>");
  write_file(step / "html-report/data/trace.zip", "zip");
  // A results file already in the step's folder must lose to the report passed in, whatever the
  // copy brings over.
  write_file(step / "html-report/results.json", "stale");
  const report::Report r = read(R"({"stats":{"expected":1}})");
  report::copy_step_report(step, run, 1, "Mobile Safari", r);
  const fs::path target = run / "html-report/step-2-Mobile_Safari";
  EXPECT_EQ(read_file(target / "index.html"), "<html>");
  EXPECT_EQ(read_file(target / "data/trace.zip"), "zip");
  EXPECT_EQ(read_file(target / "results.json"), report::to_pretty(r));
  EXPECT_NE(read_file(target / "results.json").find("\n  \"stats\": {"), std::string::npos);
}

// A step of more than ten thousand results keeps the keyed pretty form too.
TEST(StepReport, ResultsOfALargeStepArePrettyAndKeyed) {
  TempDir dir;
  report::Report r = read(R"({"suites":[{"title":"t.py","file":"t.py","specs":[{"title":"t","tests":[
      {"projectName":"chromium","status":"unexpected","results":[{"status":"failed","duration":1,
      "errors":[{"message":"assert 1"}]}]}]}]}],"stats":{"unexpected":10001}})");
  r.suites[0].specs.assign(10'001, r.suites[0].specs[0]);
  report::copy_step_report(dir / "work", dir / "run", 0, "chromium", r);
  const std::string written = read_file(dir / "run/html-report/step-1-chromium/results.json");
  EXPECT_EQ(written, report::to_pretty(r));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. It
  // shows that objects are written with their key names.
  EXPECT_EQ(written.rfind("{\n  \"suites\": [\n    {\n      \"title\": \"t.py\",\n", 0), 0u);
  EXPECT_EQ(read(written), r);
}

TEST(StepReport, WithoutHtmlReportOnlyResultsAreWritten) {
  TempDir dir;
  const report::Report r = read("{}");
  report::copy_step_report(dir / "no-such-step", dir / "run", 0, "chromium", r);
  const fs::path target = dir / "run/html-report/step-1-chromium";
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(target)) entries += e.path().filename() == "results.json";
  EXPECT_EQ(entries, 1u);
  // Together with the count above, this proves that results.json is the sole entry.
  EXPECT_EQ(std::distance(fs::directory_iterator(target), fs::directory_iterator()), 1);
  // A run folder that cannot take the copy is not an error for the caller.
  write_file(dir / "blocked", "file, not a folder");
  // The parent path is a plain file, so no folder can be made below it. The call must return
  // without throwing, or this test fails.
  report::copy_step_report(dir / "no-such-step", dir / "blocked", 0, "chromium", r);
}

TEST(StepReport, EmptyReportPrintOut) {
  const std::string expected = kRule48 + "\n  PLAYWRIGHT TEST RESULTS\n" + kRule49 + "\n\n\n" + kRule49 +
                               "\n  SUMMARY\n" + kRule49 + "\n  Total:    0\n  Passed:   0\n  Duration: 0.0s\n" +
                               kRule49 + "\n\n  Result: OK\n";
  EXPECT_EQ(captured(read("{}")), expected);
}

// A top suite is headed by its file and not its title, a nested one by its title and not its file.
// A nested suite with an empty title gets no heading, yet its tests are still indented one level
// deeper.
TEST(StepReport, PrintOutOfSuitesTestsAndFailures) {
  const report::Report r = read(R"({"suites":[
    {"title":"ignored top title","file":"tests/login.spec.ts","specs":[
      {"title":"logs in","tests":[{"projectName":"chromium","status":"expected","results":[{"duration":1234}]}]},
      {"title":"fails","tests":[{"projectName":"firefox","status":"unexpected","results":[
        {"status":"passed","duration":100,"errors":[{"message":"not shown"}]},
        {"status":"failed","duration":250,"errors":[{"message":"l1\r\nl2\nl3\nl4\nl5\nl6\nl7\n"},{},{"message":""}]}]}]},
      {"title":"flaky one","tests":[{"projectName":"webkit","status":"flaky","results":[
        {"status":"failed","duration":2.5,"errors":[{"message":"hidden"}]}]}]},
      {"title":"odd","tests":[{"projectName":"p","status":"interrupted","results":[]},
                              {"projectName":"q","status":"skipped"}]}],
     "suites":[{"title":"Login","file":"nested/file.ts","specs":[
        {"title":"deep","tests":[{"projectName":"chromium","status":"expected","results":[{"duration":3.5}]}]}],
        "suites":[{"title":"","specs":[{"title":"untitled parent","tests":[{"projectName":"c","status":"expected"}]}]}]}]},
    {"title":"no file","specs":[]}],
    "stats":{"duration":1250,"expected":3,"unexpected":1,"flaky":0,"skipped":2}})");
  // The failing test shows 100 + 250 = 350ms and the first five of its seven message lines,
  // without the carriage return. Errors of its passed result are left out, as are those of the
  // flaky test, and absent or empty messages add no line. Durations of 2.5 and 3.5 become 2 and 4
  // because ties go to the even number.
  const std::string body =
      "  [tests/login.spec.ts]\n"
      "    [PASS] logs in [chromium] (1234ms)\n"
      "    [FAIL] fails [firefox] (350ms)\n"
      "           l1\n"
      "           l2\n"
      "           l3\n"
      "           l4\n"
      "           l5\n"
      "    [FLKY] flaky one [webkit] (2ms)\n"
      "    [????] odd [p] (0ms)\n"
      "    [SKIP] odd [q] (0ms)\n"
      "    Login\n"
      "      [PASS] deep [chromium] (4ms)\n"
      "        [PASS] untitled parent [c] (0ms)\n";
  // The summary follows stats and not the tree: 3 + 1 + 0 + 2 = 6, although seven tests are
  // listed, and there is no Flaky line although one was printed above. 1250ms is exactly 1.25s,
  // and that tie prints as 1.2.
  const std::string expected = kRule48 + "\n  PLAYWRIGHT TEST RESULTS\n" + kRule49 + "\n\n" + body + "\n" + kRule49 +
                               "\n  SUMMARY\n" + kRule49 +
                               "\n  Total:    6\n  Passed:   3\n  Failed:   1\n  Skipped:  2\n"
                               "  Duration: 1.2s\n" +
                               kRule49 + "\n\n  Result: FAIL\n";
  EXPECT_EQ(captured(r), expected);
  // Level 1 puts the heading at four spaces and the tests at six, so a nested suite rendered alone
  // matches its part of the full printout.
  EXPECT_EQ(report::render_suite(r.suites[0].suites->at(0), 1),
            "    Login\n      [PASS] deep [chromium] (4ms)\n        [PASS] untitled parent [c] (0ms)\n");
}

// A retry that fails alike prints its message once; a test without a project names none;
// colour codes of the messages reach no pipe (the captured output is not a terminal).
TEST(StepReport, RetriesProjectlessTestsAndColourOutsideATerminal) {
  const report::Report r = read(R"({"suites":[{"file":"a.spec.ts","specs":[
      {"title":"retried","tests":[{"projectName":"","status":"unexpected","results":[
        {"status":"failed","duration":1,"errors":[{"message":"\u001b[31mboom\u001b[39m"}]},
        {"status":"failed","duration":2,"errors":[{"message":"\u001b[31mboom\u001b[39m"},{"message":"other"}]}]}]}]}],
    "stats":{"duration":3,"unexpected":1}})");
  const std::string out = captured(r);
  EXPECT_NE(out.find("  [a.spec.ts]\n    [FAIL] retried (3ms)\n           boom\n           other\n\n"),
            std::string::npos)
      << out;
  // The rendered text still holds the colour codes; they are dropped on the way to stdout, in
  // display_report.
  EXPECT_NE(report::render_report(r).find("\x1b[31mboom"), std::string::npos);
}

// Flaky tests count towards the total, 1 + 2 = 3, but do not turn the result into FAIL. A zero
// failed count gets no line.
TEST(StepReport, FlakyLineAndRounding) {
  const std::string out = captured(read(R"({"stats":{"duration":2500,"expected":1,"flaky":2}})"));
  EXPECT_NE(out.find("  Total:    3\n  Passed:   1\n  Flaky:    2\n  Duration: 2.5s\n"), std::string::npos);
  EXPECT_EQ(out.find("Failed"), std::string::npos);
  EXPECT_NE(out.find("  Result: OK\n"), std::string::npos);
}

// A test's milliseconds (the sum of its results' durations) print as the C library's
// "%.0f" prints them: the exact binary value to the nearest whole number, a tie to the
// even one.
TEST(StepReport, TestMillisecondsRoundLikeTheCLibrary) {
  // The values sit where rounding shortcuts go wrong. Adding 0.5 and cutting off would turn
  // 0.49999999999999994 into 1, since the sum itself rounds up, and 1e300 fits no 64-bit integer.
  for (const double ms : {0.0, -0.0, 0.4, 0.5, 1.5, 2.5, 0.49999999999999994, 102.0, 17.2, 999.5, 1e15 + 0.5,
                          4503599627370495.5, 9007199254740991.0, 9007199254740992.0, 1e300, -0.4, -2.5, -17.6}) {
    report::Suite suite;
    report::Spec spec;
    spec.title = "t";
    report::Test test;
    test.status = "expected";
    test.results.push_back(report::TestResult{});
    test.results.back().duration = ms;
    spec.tests.push_back(test);
    suite.specs.push_back(spec);
    // 1e300 prints as 301 digits, so the buffer needs room well beyond ordinary durations.
    char want[400];
    // Adding to 0.0 mirrors a sum that starts at zero: it turns -0.0 into 0, while -0.4 still
    // prints as -0.
    std::snprintf(want, sizeof want, "%.0f", 0.0 + ms);
    EXPECT_EQ(report::render_suite(suite, 1), std::string("      [PASS] t (") + want + "ms)\n") << ms;
  }
}

}  // namespace
