// Real Playwright steps through run_tests_captured: the fixture project's full run, and
// small projects (the fixture's packages, configs and specs of their own) that provoke each
// of the three hints.
#include <gtest/gtest.h>

#include "adapters/test_step.h"
#include "common/unicode_space.h"
#include "executor/local_process.h"
#include "runner/failure_hints.h"
#include "support/fixture_projects.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// The output folder is created before the run. Loopback addresses are kept away from any proxy set
// on the machine, in both spellings because programs differ in which one they read.
runner::RunConfig step_of(const test_support::PlaywrightProject& project) {
  runner::RunConfig config;
  config.project_dir = project.dir();
  config.out_dir = project.out();
  fs::create_directories(project.out());
  config.env = {{"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "127.0.0.1,localhost"}};
  return config;
}

// ok() means that Playwright was started and its outcome captured, not that the tests passed: this
// run has one unexpected failure and is still ok. The four counts add up to six tests. The log
// must hold both the failure's own text and the summary, with no hint added because the report
// could be read.
TEST(PlaywrightStep, TheFixtureRunsWithItsReportLogAndCommandLine) {
  test_support::PlaywrightProject project;
  project.copy_fixture();
  const auto config = step_of(project);
  const secrets::Redactor redactor;
  auto step = adapters::run_tests_captured(config, executor::LocalProcess(), redactor);
  ASSERT_TRUE(step.ok()) << step.error().to_string();
  EXPECT_EQ(step->report.stats.expected, 3u) << step->log;
  EXPECT_EQ(step->report.stats.unexpected, 1u);
  EXPECT_EQ(step->report.stats.skipped, 1u);
  EXPECT_EQ(step->report.stats.flaky, 1u);
  EXPECT_TRUE(step->rerunnable);
  EXPECT_EQ(step->command_line, "npx playwright test --output " + (project.out() / "test-results").string());
  EXPECT_NE(step->log.find("first line of the failure"), std::string::npos) << step->log;
  EXPECT_NE(step->log.find("1 failed"), std::string::npos) << step->log;
  EXPECT_EQ(step->log.find("ombrix found no readable"), std::string::npos);
  EXPECT_EQ(step->log, std::string(common::unicode::trim(step->log)));
  EXPECT_FALSE(fs::exists(project.out() / ".playwright-json-result.json"));  // read once, then removed
}

TEST(PlaywrightStep, EachMisreadOutcomeGetsItsHint) {
  // A fragment of the config object, not a whole config. The rows join it with their own options,
  // and the loop puts the result after testDir inside defineConfig.
  const std::string json = "reporter: [['list'], ['json']]";
  struct Case {
    std::string name, config, spec;
    std::optional<std::string> grep;
    std::string hint_start;  // the hint's first line
    bool report, rerunnable;
  };
  // The first row is refused only when CI is set for the child process, and step_of does not set
  // it, so the row relies on CI reaching Playwright another way. In the second the grep matches
  // neither test, so nothing runs, and the hint points at tests/a.spec.js:3 because test.only
  // stands on the spec's third line. The third passes its test but leaves no JSON report to read.
  const Case cases[] = {
      {"forbid-only", "forbidOnly: !!process.env.CI, " + json,
       "const { test } = require('@playwright/test');\ntest('a', () => {});\ntest.only('b', () => {});\n", std::nullopt,
       "\n  Playwright refused to run: a focused test exists", true, true},
      {"focused", json,
       "const { test } = require('@playwright/test');\ntest('a', () => {});\ntest.only('b', () => {});\n",
       "matches-nothing",
       "\n  No tests were selected, and a focused test exists in this project:\n    tests/a.spec.js:3\n", true, true},
      {"no-json-reporter", "reporter: [['list']]",
       "const { test } = require('@playwright/test');\ntest('passes', () => {});\n", std::nullopt,
       runner::missing_report_hint(config::Runtime::kNode, 0), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PlaywrightProject project;
    write_file(project.dir() / "playwright.config.js",
               "const { defineConfig } = require('@playwright/test');\n"
               "module.exports = defineConfig({ testDir: './tests', " +
                   c.config + " });\n");
    write_file(project.dir() / "tests/a.spec.js", c.spec);
    auto config = step_of(project);
    config.grep = c.grep;
    const secrets::Redactor redactor;
    auto step = adapters::run_tests_captured(config, executor::LocalProcess(), redactor);
    ASSERT_TRUE(step.ok()) << step.error().to_string();
    const auto at = step->log.find(c.hint_start);
    ASSERT_NE(at, std::string::npos) << step->log;
    // In the first two rows a report is read and selects no tests, and the hint about an
    // unreadable report must stay away. In the last row the placeholder stands in for the report
    // and the log must end with the hint, so there hint_start has to hold the whole hint and not
    // just its first line.
    if (c.report) {
      EXPECT_EQ(step->log.find("ombrix found no readable"), std::string::npos) << step->log;
      EXPECT_TRUE(adapters::selected_no_tests(step->report, step->log));
    } else {
      EXPECT_EQ(step->report, adapters::placeholder_report());
      EXPECT_TRUE(step->log.ends_with(c.hint_start)) << step->log;
    }
    EXPECT_EQ(step->rerunnable, c.rerunnable);
  }
}

// Both runs end with the placeholder report or its hint, but for different reasons. When the named
// config is missing, Playwright's own message already explains the failure, and a hint about
// reporters would mislead. The name is taken relative to the project folder, as the full path in
// the message shows.
TEST(PlaywrightStep, AConfigThatDoesNotExistGetsNoReporterHint) {
  test_support::PlaywrightProject project;
  write_file(project.dir() / "tests/a.spec.js",
             "const { test } = require('@playwright/test');\ntest('a', () => {});\n");
  auto config = step_of(project);
  config.config = "missing.config.js";
  const secrets::Redactor redactor;
  auto step = adapters::run_tests_captured(config, executor::LocalProcess(), redactor);
  ASSERT_TRUE(step.ok()) << step.error().to_string();
  EXPECT_EQ(step->report, adapters::placeholder_report());
  EXPECT_NE(step->log.find((project.dir() / "missing.config.js").string() + " does not exist"), std::string::npos)
      << step->log;
  EXPECT_EQ(step->log.find("ombrix found no readable"), std::string::npos) << step->log;
  // The named config present but without a json reporter: the hint is given.
  write_file(project.dir() / "missing.config.js",
             "const { defineConfig } = require('@playwright/test');\n"
             "module.exports = defineConfig({ testDir: './tests', reporter: [['list']] });\n");
  // The same step is run again with only the config file added, so the file's presence alone
  // accounts for the hint that now closes the log.
  auto listed = adapters::run_tests_captured(config, executor::LocalProcess(), redactor);
  ASSERT_TRUE(listed.ok()) << listed.error().to_string();
  EXPECT_TRUE(listed->log.ends_with(runner::missing_report_hint(config::Runtime::kNode, 0))) << listed->log;
}

}  // namespace
