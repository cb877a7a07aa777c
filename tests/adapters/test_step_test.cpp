// A test step turned into its stored result: the hints and when each is chosen, the
// bounded focused-test search, and run_tests_captured around a stand-in npx (the real
// Playwright and pytest runs are in playwright_step_test.cpp and pytest_step_test.cpp).
#include "adapters/test_step.h"

#include <gtest/gtest.h>

#include "executor/local_process.h"
#include "runner/env_files.h"
#include "runner/failure_hints.h"
#include "support/fake_program.h"
#include "support/fixture_projects.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// Shared ending of the two Playwright cases below, which differ only in how the run ended. The
// hints are compared as whole strings, so a change of wording or of a line break in the runner has
// to be repeated here.
const std::string kNodeHintTail =
    "  so its results are unknown and the step counts as failed.\n"
    "  ombrix reads the report of a `json` reporter without its own outputFile: it sets\n"
    "  PLAYWRIGHT_JSON_OUTPUT_NAME, which Playwright applies only to that one. A `json`\n"
    "  reporter with an outputFile writes to its own file instead, and with no `json`\n"
    "  reporter nothing is written. Add ['json'] to the config's reporter list; one with\n"
    "  an outputFile can stay beside it. An npm script that passes --reporter replaces\n"
    "  that list, so it needs json there too, e.g. --reporter=list,json.\n";

// Starts with a line break because the captured log is expected without one at its end: a test
// below joins log text and hint directly and compares the result exactly.
const std::string kForbidOnlyHint =
    "\n"
    "  Playwright refused to run: a focused test exists and the project config sets\n"
    "  `forbidOnly` (usually `forbidOnly: !!process.env.CI`). ombrix sets CI=true for\n"
    "  every run, so that option is active here even though you are not in CI.\n"
    "  With playwright-bdd, an `@only` tag on a scenario generates `test.only(...)`.\n"
    "  Remove the tag, or set CI=false for this project's environment.\n";

// The expected text lists the hits in the order given, while the search meets them in the file
// system's order. An exact comparison is therefore stable with a single hit; with several, compare
// the length and look for each hit on its own.
std::string focused_hint(const std::vector<std::string>& hits) {
  std::string hint = "\n  No tests were selected, and a focused test exists in this project:\n";
  for (const auto& h : hits) hint += "    " + h + "\n";
  return hint +
         "  Playwright runs only focused tests, and applies the filter first, so any\n"
         "  filter that does not match the focused test selects nothing. With\n"
         "  playwright-bdd, an `@only` tag on a scenario generates `test.only(...)`.\n"
         "  Remove the tag, or run without a filter.\n";
}

TEST(FailureHints, MissingReportNamesTheRuntimeAndTheExit) {
  EXPECT_EQ(runner::missing_report_hint(config::Runtime::kPython, 4),
            "\n"
            "  ombrix found no readable JUnit XML report for this step (pytest exited with code 4),\n"
            "  so its results are unknown and the step counts as failed.\n"
            "  ombrix passes --junitxml to pytest and reads the file it names; the log above\n"
            "  says why pytest did not write it.\n");
  // An empty optional means the process ended without an exit code, as after a signal, and gets
  // its own wording instead of a number.
  EXPECT_EQ(runner::missing_report_hint(config::Runtime::kNode, std::nullopt),
            "\n  ombrix found no readable Playwright JSON report for this step (Playwright ended without an exit "
            "code),\n" +
                kNodeHintTail);
  // A negative code is a value like any other and must be printed as -1, not taken for a missing
  // one. The runtime kOther shares the Playwright text with kNode.
  EXPECT_EQ(runner::missing_report_hint(config::Runtime::kOther, -1),
            "\n  ombrix found no readable Playwright JSON report for this step (Playwright exited with code -1),\n" +
                kNodeHintTail);
}

// The option's name is looked for anywhere in the log and without regard to case. The hyphenated
// spelling is a different string and yields no hint.
TEST(FailureHints, ForbidOnlyInAnyCase) {
  EXPECT_EQ(runner::forbid_only_hint("Error: ... due to the 'FORBIDONLY' option"), kForbidOnlyHint);
  EXPECT_EQ(runner::forbid_only_hint("forbidOnly"), kForbidOnlyHint);
  EXPECT_EQ(runner::forbid_only_hint("--forbid-only"), std::nullopt);
}

TEST(FailureHints, FocusedTestsAreFoundOutsideCommentsAndSkippedFolders) {
  test_support::TempDir project;
  write_file(project / "tests/login.spec.ts",
             "import { test } from '@playwright/test';\n\r\n  test.only('x', () => {});\n");
  write_file(project / "tests/commented.spec.js", "// test.only('a')\n * test.only('b')\n\t/* x */ test.only(\n");
  write_file(project / "e2e/deep/suite.test.js", "test.describe.only('s', () => {});\r\n");
  // From here five files have a fitting name and a focused call, but lie in folders the search
  // must not enter: packages, run output, the archive and a dot folder.
  write_file(project / "node_modules/pkg/x.spec.js", "test.only(");
  write_file(project / "test-results/x.spec.js", "test.only(");
  write_file(project / "playwright-report/x.spec.js", "test.only(");
  write_file(project / "_archive/x.spec.js", "test.only(");
  write_file(project / ".git/x.spec.js", "test.only(");
  // The folder is searched, but this name has neither .spec nor .test before its extension; the
  // next file has .spec but the extension jsx. Neither is read as a test file.
  write_file(project / "tests/helper.js", "test.only(");
  write_file(project / "tests/x.spec.jsx", "test.only(");
  // The byte 0xff cannot occur in UTF-8, so this file is not valid text. It must give no hit and
  // must not break the search for the other files.
  write_file(project / "tests/bad.spec.js", "test.only(\xff");
  // A link back up the tree must not make the search go round for ever.
  fs::create_directory_symlink(project.path(), project / "tests/loop");
  const auto hint = runner::focused_test_hint(project.path());
  ASSERT_TRUE(hint.has_value());
  // Folder order is the file system's: compare the hits as a set.
  for (const std::string hit : {"tests/login.spec.ts:3", "tests/commented.spec.js:3", "e2e/deep/suite.test.js:1"}) {
    // The blanks in front and the line break behind pin the whole line, so that ":3" cannot match
    // the beginning of ":31".
    EXPECT_NE(hint->find("    " + hit + "\n"), std::string::npos) << hit << " in " << *hint;
  }
  // The length does not depend on the order of the hits. With all three found above, an equal
  // length means that the hint holds no further line.
  EXPECT_EQ(hint->size(),
            focused_hint({"tests/login.spec.ts:3", "tests/commented.spec.js:3", "e2e/deep/suite.test.js:1"}).size());

  test_support::TempDir clean;
  write_file(clean / "tests/a.spec.ts", "test('a', () => {});\n// test.only(\n");
  EXPECT_EQ(runner::focused_test_hint(clean.path()), std::nullopt);
  // A folder that does not exist gives no hint, just like one without focused tests, and no
  // exception.
  EXPECT_EQ(runner::focused_test_hint(clean / "missing"), std::nullopt);
}

TEST(FailureHints, TheSearchStopsAtThreeHitsAndItsFileBound) {
  test_support::TempDir four;
  for (int i = 0; i < 4; ++i) write_file(four / ("t" + std::to_string(i) + ".spec.js"), "test.only(");
  const auto hint = runner::focused_test_hint(four.path());
  ASSERT_TRUE(hint.has_value());
  std::size_t hits = 0;
  // Each file's call is on its first line, so this ending occurs once for each hit listed. Going
  // on from at + 1 leaves the match just counted behind.
  for (std::size_t at = hint->find(".spec.js:1\n"); at != std::string::npos; at = hint->find(".spec.js:1\n", at + 1)) {
    ++hits;
  }
  EXPECT_EQ(hits, 3u);

  // After 4000 spec files have been read nothing more is: the focused file in the
  // subfolder stays unread, wherever the listing puts the subfolder.
  test_support::TempDir many;
  // These files use up the bound exactly, and the focused one below them would be number 4001. The
  // result holds in any listing order only if a folder's own files are read before its subfolders.
  for (int i = 0; i < 4000; ++i) write_file(many / "a" / (std::to_string(i) + ".spec.js"), "test('x');\n");
  write_file(many / "a/sub/late.spec.js", "test.only(");
  EXPECT_EQ(runner::focused_test_hint(many.path()), std::nullopt);
  // The same tree with a focused call among the first 4000: reaching the bound ends the search but
  // keeps what it has found.
  write_file(many / "a/0.spec.js", "test.only(");
  EXPECT_NE(runner::focused_test_hint(many.path()), std::nullopt);
}

// Two separate rules: totals that are all zero are enough without any log text, while the
// placeholder needs both an empty suite list and the phrase "no tests found" in the log, in any
// case.
TEST(SelectedNoTests, ZeroTotalsOrAnEmptyPlaceholderRun) {
  report::Report zero;
  EXPECT_TRUE(adapters::selected_no_tests(zero, ""));
  report::Report one_passed;
  one_passed.stats.expected = 1;
  // One passed test outweighs the phrase in the log.
  EXPECT_FALSE(adapters::selected_no_tests(one_passed, "No tests found"));
  const report::Report placeholder = adapters::placeholder_report();
  // One of the placeholder's totals is not zero, so the rule for zero totals does not apply to it
  // and the log has to decide.
  EXPECT_EQ(placeholder.stats, (report::Stats{"", 0, 0, 1, 0, 0}));
  EXPECT_TRUE(placeholder.suites.empty());
  EXPECT_TRUE(adapters::selected_no_tests(placeholder, "Error: NO TESTS FOUND."));
  EXPECT_FALSE(adapters::selected_no_tests(placeholder, "Error: something else"));
  // Same totals and same phrase as the accepted case, but with a suite. A report that lists a
  // suite is not an empty placeholder.
  report::Report failed_with_suite = placeholder;
  failed_with_suite.suites.emplace_back();
  EXPECT_FALSE(adapters::selected_no_tests(failed_with_suite, "no tests found"));
}

// A Node project whose "npx" is a script of the test's: it prints, may write the JSON
// report where the runner says, and ends as told.
class CapturedStep : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(project());
    write_file(project() / "package.json", "{}");
    config_.project_dir = project();
    config_.out_dir = dir_ / "out";
    fs::create_directories(config_.out_dir);
  }
  // Call this before run(). The script goes into bin_, which path_ puts first on PATH, and it
  // needs the execute bit to be started by name.
  void npx(const std::string& body) {
    write_file(bin_ / "npx", "#!/bin/sh\n" + body);
    ::chmod((bin_ / "npx").c_str(), 0755);
  }
  // Passes the fixture's own redactor_, so secrets registered there before the call are masked in
  // the step's log and command line.
  common::Result<adapters::CapturedStep> run() {
    return adapters::run_tests_captured(config_, executor::LocalProcess(), redactor_);
  }
  fs::path project() const { return dir_ / "project"; }

  test_support::TempDir dir_, bin_;
  // Reads bin_, so it must be declared after it. The system folders stay on PATH because the
  // scripts call programs such as base64.
  test_support::ScopedEnv path_{"PATH", bin_.path().string() + ":/usr/bin:/bin"};
  runner::RunConfig config_;
  secrets::Redactor redactor_;
};

TEST_F(CapturedStep, AnExitWithoutAReportGetsThePlaceholderTheHintAndNoRerun) {
  npx("echo 'running 0 tests'\necho '  ' >&2\n");
  auto step = run();
  ASSERT_TRUE(step.ok()) << step.error().to_string();
  EXPECT_EQ(step->report, adapters::placeholder_report());
  // The line of blanks on stderr and the final line break are gone from the log. The hint brings
  // its own line break, so it follows the text directly.
  EXPECT_EQ(step->log, "running 0 tests" + runner::missing_report_hint(config::Runtime::kNode, 0));
  EXPECT_FALSE(step->rerunnable);
  EXPECT_EQ(step->command_line, "npx playwright test --output " + (dir_ / "out/test-results").string());
}

TEST_F(CapturedStep, ASignalWithoutAReportMayBeRerun) {
  // $$ is the shell's own process id, so the script kills itself and leaves no exit code. The hint
  // then gets an empty optional, the line printed before is kept, and the step may be rerun,
  // unlike after the plain exit above.
  npx("echo started\nkill -9 $$\n");
  auto step = run();
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->log, "started" + runner::missing_report_hint(config::Runtime::kNode, std::nullopt));
  EXPECT_TRUE(step->rerunnable);
}

TEST_F(CapturedStep, ZeroTotalsWithForbidOnlyGetTheForbidOnlyHintOnly) {
  // This file would also justify the focused-test hint. The exact comparison of the log shows that
  // the forbidOnly hint is used alone.
  write_file(project() / "tests/a.spec.js", "test.only('a');\n");
  npx("printf '{\"suites\":[],\"stats\":{\"startTime\":\"\",\"duration\":1,\"expected\":0,\"unexpected\":0,"
      "\"flaky\":0,\"skipped\":0}}' > \"$PLAYWRIGHT_JSON_OUTPUT_NAME\"\n"
      "echo \"Error: not allowed due to the 'forbidOnly' option\"\nexit 1\n");
  auto step = run();
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->log, "Error: not allowed due to the 'forbidOnly' option" + kForbidOnlyHint);
  EXPECT_TRUE(step->rerunnable);
  // The duration comes from the JSON the script wrote, so that file was read from the path in
  // PLAYWRIGHT_JSON_OUTPUT_NAME.
  EXPECT_EQ(step->report.stats.duration, 1);
}

TEST_F(CapturedStep, NoTestsFoundWithoutAReportGetsTheFocusedHintInstead) {
  write_file(project() / "tests/a.spec.js", "const x = 1;\n\ntest.only('a', () => {});\n");
  // No report is written here either, which alone would call for the missing-report hint. The
  // phrase in the output together with a focused test in the project replaces it.
  npx("echo 'Error: No tests found'\nexit 1\n");
  config_.grep = "nothing matches";
  auto step = run();
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->log, "Error: No tests found" + focused_hint({"tests/a.spec.js:3"}));
  EXPECT_EQ(step->report, adapters::placeholder_report());
}

TEST_F(CapturedStep, EnvFileValuesNeverReachTheLog) {
  const std::string secret = "s3cr3t-from-the-env-file";
  write_file(project() / ".env", "API_TOKEN=" + secret + "\n");
  // Loading registers the values with redactor_, the same object run() hands on, so it has to come
  // before the run.
  auto vars = runner::load_run_env_files(project(), std::nullopt, redactor_);
  ASSERT_TRUE(vars.ok()) << vars.error().to_string();
  config_.env = *vars;
  // The secret is used as the filter too, which puts it on the command line as well as in the
  // environment.
  config_.grep = secret;
  // The plain value goes to stdout and the encoded one to stderr, so both streams are covered.
  // printf adds no line break that would change the encoding.
  npx("echo \"token=$API_TOKEN\"\necho \"encoded: $(printf %s \"$API_TOKEN\" | base64)\" >&2\n");
  auto step = run();
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->log.find(secret), std::string::npos) << step->log;
  // Base64 turns three bytes into four characters, so these eight stand for the first six bytes,
  // "s3cr3t", whatever follows them.
  EXPECT_EQ(step->log.find("czNjcjN0"), std::string::npos) << step->log;  // its base64 form
  // The line must still be there with the mask in place of the value; dropping the output would
  // pass the checks above but not this one.
  EXPECT_NE(step->log.find("token=" + redactor_.apply(secret) + "\n"), std::string::npos) << step->log;
  EXPECT_EQ(step->command_line.find(secret), std::string::npos);
  EXPECT_NE(step->command_line.find("--grep " + redactor_.apply(secret)), std::string::npos);
}

TEST_F(CapturedStep, AProcessThatCannotStartIsTheStepsError) {
  // Hides the fixture's PATH with a folder that was never created, so npx cannot be found. The
  // step then returns an error instead of a placeholder report with a hint.
  test_support::ScopedEnv nowhere("PATH", (dir_ / "empty").string());
  auto step = run();
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().to_string(),
            "Failed to execute the node test command: Failed to run 'npx playwright test "
            "--output " +
                (dir_ / "out/test-results").string() + "': No such file or directory");
}

}  // namespace
