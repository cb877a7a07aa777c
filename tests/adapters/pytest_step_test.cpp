// Real pytest steps (Debian's pytest through a virtual environment that sees it) through
// the Python adapter and run_tests_captured, and a real Allure report built from pytest's
// JUnit XML by the Allure command line of tests/fixtures/allure.
#include <gtest/gtest.h>

#include "adapters/adapters.h"
#include "adapters/test_step.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "executor/capture.h"
#include "executor/local_process.h"
#include "runner/allure.h"
#include "runner/failure_hints.h"
#include "support/build_paths.h"
#include "support/fake_program.h"
#include "support/fixture_projects.h"

namespace {

namespace fs = std::filesystem;

// npm links the installed command-line programs into this folder, so a test that puts it first on
// PATH has its "allure" found here and needs none on the machine.
const fs::path kAllureBin =
    fs::path(test_support::kSourceDir) / "tests" / "fixtures" / "allure" / "node_modules" / ".bin";

// The output folder is made here, before any command names a file in it. All other options keep
// their defaults, so a test sets only the one it is about.
runner::RunConfig step_of(const test_support::PytestProject& project) {
  runner::RunConfig config;
  config.project_dir = project.dir();
  config.out_dir = project.out();
  fs::create_directories(project.out());
  return config;
}

// pytest's own summary line and the counts read from its JUnit file describe the same run, 3
// passed, 1 failed and 1 skipped. A reading that loses or misfiles a test therefore shows up as a
// difference between log and report.
TEST(PytestStep, TheFixtureRunsThroughThePythonAdapter) {
  test_support::PytestProject project;
  const auto adapter = adapters::adapter_for_project(project.dir());
  ASSERT_EQ(adapter->runtime(), config::Runtime::kPython);
  EXPECT_EQ(adapter->dependency_error(project.dir()), std::nullopt);

  const auto config = step_of(project);
  const secrets::Redactor redactor;
  auto step = adapters::run_tests_captured(config, executor::LocalProcess(), redactor);
  ASSERT_TRUE(step.ok()) << step.error().to_string();
  // The environment sees Debian's pytest but has no pytest program of its own, so the command goes
  // through the environment's python with -m pytest. A .venv/bin/pytest in the fixture would
  // change this line.
  EXPECT_EQ(step->command_line, (project.dir() / ".venv/bin/python").string() + " -m pytest --junitxml " +
                                    (project.out() / ".pytest-junit.xml").string() + " -o junit_family=xunit2");
  EXPECT_NE(step->log.find("1 failed, 3 passed, 1 skipped"), std::string::npos) << step->log;
  EXPECT_EQ(step->log.find("ombrix found no readable"), std::string::npos);
  EXPECT_TRUE(step->rerunnable);
  EXPECT_EQ(step->report.stats.expected, 3u) << step->log;
  EXPECT_EQ(step->report.stats.unexpected, 1u);
  EXPECT_EQ(step->report.stats.skipped, 1u);
  // The JUnit file is only a carrier: once it has been read into the report, the step leaves none
  // in the output folder.
  EXPECT_FALSE(fs::exists(project.out() / ".pytest-junit.xml"));

  // The map is keyed by title, so two tests sharing one would bring the size below five. The
  // browser test counts twice because its parameter is part of the title.
  const auto tests = test_support::tests_by_title(step->report.suites);
  ASSERT_EQ(tests.size(), 5u) << ::testing::PrintToString(step->report.suites.size());
  // The project name comes from the parameter in brackets: test_in_browser[chromium] belongs to
  // the project chromium.
  EXPECT_EQ(tests.at("test_in_browser[chromium]").projectName, "chromium");
  EXPECT_EQ(tests.at("test_in_browser[firefox]").projectName, "firefox");
  EXPECT_EQ(tests.at("test_fails").status, "unexpected");
  EXPECT_EQ(tests.at("test_is_skipped").status, "skipped");
}

TEST(PytestStep, APytestThatWritesNoReportGetsThePythonHint) {
  test_support::PytestProject project;
  auto config = step_of(project);
  // Entries of files reach pytest's command line as they stand, so an option can take the place of
  // a path. pytest rejects this one and stops before it runs a test or writes a report.
  config.files = {"--no-such-option"};
  const secrets::Redactor redactor;
  auto step = adapters::run_tests_captured(config, executor::LocalProcess(), redactor);
  // A failing pytest is still a completed step. The failure is told by the placeholder report and
  // the log, not by an error result.
  ASSERT_TRUE(step.ok());
  EXPECT_EQ(step->report, adapters::placeholder_report());
  EXPECT_NE(step->log.find("unrecognized arguments: --no-such-option"), std::string::npos) << step->log;
  // pytest exits with 4 on a command-line usage error. The hint has to be the end of the log,
  // after pytest's own message, which the check above looks for.
  EXPECT_TRUE(step->log.ends_with(runner::missing_report_hint(config::Runtime::kPython, 4))) << step->log;
  EXPECT_TRUE(step->rerunnable);
}

// pytest's JUnit report of the fixture, in a results folder of its own.
fs::path junit_results(const test_support::PytestProject& project) {
  // This runs the adapter's command directly, since run_tests_captured removes the JUnit file
  // after reading it and here the file itself is wanted.
  auto config = step_of(project);
  const auto [spec, report] = adapters::adapter_for_project(project.dir())->build_command(config);
  auto run = executor::run_step_capturing(executor::LocalProcess(), spec, project.out());
  // The fixture has a failing test, so pytest exits non-zero; ok() says only that the command ran
  // and was captured. An ASSERT can't stand here because it returns nothing, and this function
  // returns a path.
  EXPECT_TRUE(run.ok());
  const fs::path results = project.out() / "allure-results";
  fs::create_directories(results);
  fs::rename(report, results / "junit.xml");
  return results;
}

TEST(AllureReport, ARealReportIsBuiltFromPytestsJUnitXml) {
  // Going up twice from node_modules/.bin gives the allure fixture folder, which is where npm ci
  // has to be run.
  ASSERT_TRUE(fs::exists(kAllureBin / "allure")) << "The Allure command line is missing: run npm ci in "
                                                 << kAllureBin.parent_path().parent_path() << " (scripts/dev.sh does).";
  // The folder goes in front of the old PATH instead of replacing it: the fixture's allure wins,
  // while the programs it needs are still found further on.
  test_support::ScopedEnv path("PATH", kAllureBin.string() + ":" + std::getenv("PATH"));
  test_support::PytestProject project;
  const fs::path results = junit_results(project);
  const fs::path report = project.out() / "allure-report";
  // A leftover file in the target shows whether the build replaces the folder or merely adds to
  // it.
  test_support::write_file(report / "stale.txt", "from an earlier build");
  ASSERT_TRUE(runner::build_allure_report(results, report));
  EXPECT_TRUE(fs::exists(report / "index.html"));
  EXPECT_FALSE(fs::exists(report / "stale.txt"));
  // The summary counts the fixture's five tests.
  const std::string summary = test_support::read_file(report / "widgets/summary.json");
  EXPECT_NE(summary.find("\"total\":5"), std::string::npos) << summary;
}

// Two kinds of false are told apart. With no results the tool isn't started and the earlier report
// stays; with results it is started, and both its exit code and what it wrote decide.
TEST(AllureReport, NothingToBuildOrAFailingBuildAnswersFalse) {
  test_support::TempDir dir;
  test_support::write_file(dir / "report/index.html", "earlier");
  fs::create_directories(dir / "empty");
  test_support::FakeProgram allure("allure");
  EXPECT_FALSE(runner::build_allure_report(dir / "empty", dir / "report"));
  EXPECT_FALSE(runner::build_allure_report(dir / "missing", dir / "report"));
  EXPECT_EQ(test_support::read_file(dir / "report/index.html"), "earlier");
  EXPECT_FALSE(allure.ran());

  // One file is enough for the tool to be started. Its content plays no part, since the fake never
  // reads it.
  test_support::write_file(dir / "results/junit.xml", "<testsuite/>");
  allure.answer("", 1);
  EXPECT_FALSE(runner::build_allure_report(dir / "results", dir / "report"));
  EXPECT_EQ(allure.argv(), (std::vector<std::string>{"generate", (dir / "results").string(), "--clean", "-o",
                                                     (dir / "report").string()}));
  allure.answer("", 0);  // exits well but writes nothing
  // Exit code 0 alone is not success, and the index.html written at the start of this test must
  // not pass for the result of this build.
  EXPECT_FALSE(runner::build_allure_report(dir / "results", dir / "report"));
}

TEST(AllureReport, TheSwitchNeedsTheSettingAndTheTools) {
  // In this style each EXPECT_EXIT starts the test program anew and runs this test again up to
  // that statement. The default style only forks, and the child would inherit the tool probes
  // already kept by the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  test_support::TempDir project;
  const auto choose = [&](const std::string& type) {
    // The file is loaded first so that only the report type changes. The ASSERT below leaves just
    // this lambda, not the test around it.
    auto doc = config::settings().load_velmora(project.path());
    doc.project_settings.report_type = type;
    ASSERT_TRUE(config::settings().save_velmora(project.path(), doc).ok());
  };
  choose("playwright");
  EXPECT_FALSE(runner::allure_enabled(project.path()));
  choose("allure");
  // Each in a fresh process: the tool probes are kept for the life of one.
  test_support::ScopedEnv path("PATH", kAllureBin.string() + ":" + std::getenv("PATH"));
  // The child's exit code carries the answer, 0 for enabled. The check after it turns the mapping
  // round, so there 0 means disabled.
  EXPECT_EXIT(std::exit(runner::allure_enabled(project.path()) ? 0 : 1), ::testing::ExitedWithCode(0), "");
  // This replaces PATH whole, which drops the fixture's folder; the setting still says allure, so
  // only the missing tool can turn the answer to false.
  test_support::ScopedEnv no_allure("PATH", "/usr/bin:/bin");
  EXPECT_EXIT(std::exit(runner::allure_enabled(project.path()) ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

}  // namespace
