// The test run in the terminal: the fixture Playwright project run through the built
// executable, its report printed and stored; the listing; the run settings.
#include "cli/terminal_run.h"

#include <gtest/gtest.h>

#include "cli/run_ombrix.h"
#include "report/cross_run.h"
#include "report/junit.h"
#include "report/step_report.h"
#include "storage/storage.h"
#include "support/fixture_projects.h"
#include "support/junit_doc.h"

namespace {

namespace fs = std::filesystem;
using test_support::ombrix;

TEST(TerminalRun, TheFixtureProjectIsRunPrintedAndStored) {
  test_support::PlaywrightProject project;
  project.copy_fixture();
  test_support::TempDir root;
  auto run = ombrix(root.path(), {"--project-dir", project.dir().string()});
  // One test of the fixture fails: the report is printed and stored first, then status 1.
  EXPECT_EQ(run.status, 1) << run.out;
  const fs::path report_dir = project.dir() / "run-history";
  const std::string rule48 = [] {
    std::string r;
    for (int i = 0; i < 48; ++i) r += "\u2501";
    return r;
  }();
  const std::string head = rule48 + "\n  OMBRIX\n" + rule48 + "\u2501\n  Project dir: " + project.dir().string() +
                           "\n  Report dir:  " + report_dir.string() + "\n\n[1/4] Checking prerequisites...\n  OK\n\n" +
                           "[2/4] Loading environment...\n  No .env files found\n\n[3/4] Running tests...\n" +
                           "Running Playwright tests...\n\n";
  EXPECT_NE(run.out.find(head), std::string::npos) << run.out;
  const auto banner = run.out.find("  PLAYWRIGHT TEST RESULTS");
  const auto saving = run.out.find("\n[4/4] Saving results...\n  Saved: " + report_dir.string() + "/");
  ASSERT_NE(banner, std::string::npos) << run.out;
  ASSERT_NE(saving, std::string::npos) << run.out;
  EXPECT_LT(run.out.find("  Result: FAIL"), saving);
  EXPECT_NE(run.out.find("  View dashboard: ombrix --serve --project-dir " + project.dir().string() + "\n\n"),
            std::string::npos);

  auto storage = storage::create_storage(report_dir, true);
  ASSERT_TRUE(storage.ok());
  auto runs = (*storage)->load_run_summaries();
  ASSERT_TRUE(runs.ok());
  ASSERT_EQ(runs->size(), 1u);
  auto saved = (*storage)->load_run(runs->front().id);
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_EQ((**saved).report.stats.unexpected, 1u);
  EXPECT_NE(run.out.find("  Saved: " + report_dir.string() + "/" + runs->front().id + "\n"), std::string::npos);
}

// A pytest report is printed and stored test by test, never held as a tree: what is
// printed and stored is what its tree gives.
TEST(TerminalRun, APytestRunIsPrintedAndStoredAsItsReportReads) {
  test_support::TempDir root, project;
  const std::string doc = test_support::junit_of(300);
  test_support::write_file(project / "report.xml", doc);
  test_support::write_file(project / ".velmora.json", "{\"project_settings\": {\"runtime\": \"python\"}}\n");
  // A stand-in pytest that writes the prepared report where it is asked to, then fails.
  test_support::write_file(project / ".venv/bin/pytest",
                           "#!/bin/sh\nwhile [ $# -gt 0 ]; do\n  if [ \"$1\" = --junitxml ]; then cp '" +
                               (project / "report.xml").string() + "' \"$2\"; exit 1; fi\n  shift\ndone\nexit 2\n");
  fs::permissions(project / ".venv/bin/pytest", fs::perms::owner_all);
  const fs::path reports = root / "reports";
  const auto run =
      ombrix(root.path(), {"--project-dir", project.path().string(), "--report-dir", reports.string(), "--skip-setup"});
  EXPECT_EQ(run.status, 1) << run.out;
  const report::Report tree = report::parse_junit_report(doc);
  ASSERT_GT(tree.stats.unexpected, 0u);
  const std::string printed = "Running pytest...\n\n\n" + report::render_report(tree) + "\n[4/4] Saving results...\n";
  EXPECT_NE(run.out.find(printed), std::string::npos) << run.out.substr(0, 2000);

  auto storage = storage::create_storage(reports, true);
  ASSERT_TRUE(storage.ok());
  auto runs = (*storage)->load_run_summaries();
  ASSERT_TRUE(runs.ok());
  ASSERT_EQ(runs->size(), 1u);
  auto saved = (*storage)->load_run(runs->front().id);
  ASSERT_TRUE(saved.ok() && saved->has_value());
  EXPECT_TRUE((**saved).report == tree);
  auto rows = (*storage)->load_run_tests(runs->front().id);
  ASSERT_TRUE(rows.ok());
  EXPECT_TRUE(*rows == report::run_tests_of(**saved));
  EXPECT_EQ(rows->size(), 300u);
}

TEST(TerminalRun, ListingRunsNothingAndStoresNothing) {
  test_support::PlaywrightProject project;
  project.copy_fixture();
  test_support::TempDir root;
  auto run = ombrix(root.path(), {"--project-dir", project.dir().string(), "--list", "--ui", "--skip-setup"});
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("[3/4] Listing tests...\n\nAvailable tests:\n\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("passes"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Opening"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(project.dir() / "run-history"));
}

// The storage is opened while the tests run: a run that ends before anything is stored
// takes away the report folder or the database it made, and leaves what was there.
TEST(TerminalRun, ARunThatStoresNothingLeavesNoReportFolderBehind) {
  test_support::TempDir root, project;
  test_support::write_file(project / ".velmora.json", "{\"project_settings\": {\"runtime\": \"python\"}}\n");
  // A pytest that cannot be started: the run ends with an error, nothing is stored.
  test_support::write_file(project / ".venv/bin/pytest", "#!/bin/sh\nexit 0\n");
  fs::permissions(project / ".venv/bin/pytest", fs::perms::owner_read | fs::perms::owner_write);
  for (const bool existed : {false, true}) {
    SCOPED_TRACE(existed ? "the report folder existed" : "a new report folder");
    const fs::path reports = root / (existed ? "kept" : "new") / "reports";
    if (existed) test_support::write_file(reports / "notes.txt", "mine\n");
    const auto run = ombrix(
        root.path(), {"--project-dir", project.path().string(), "--report-dir", reports.string(), "--skip-setup"});
    EXPECT_NE(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("Error: Failed to execute the python test command"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("Saving results"), std::string::npos) << run.out;
    EXPECT_EQ(fs::exists(reports), existed);
    if (existed) {
      std::vector<std::string> names;
      for (const auto& entry : fs::directory_iterator(reports)) names.push_back(entry.path().filename().string());
      EXPECT_EQ(names, std::vector<std::string>{"notes.txt"});
    }
  }
}

TEST(TerminalRun, RunSettingsCarryTheOptions) {
  cli::Cli cli;
  cli.files = {"a.spec.ts", "b.spec.ts"};
  cli.browser = "firefox";
  cli.grep = "login";
  cli.workers = 2;
  cli.retries = 1;
  cli.headed = true;
  cli.update_snapshots = true;
  const auto config = cli::build_run_config(cli, "/p", "/w", {{"OMBRIX_ENV", "default"}});
  EXPECT_EQ(config.files, cli.files);
  EXPECT_EQ(config.project_dir, fs::path("/p"));
  EXPECT_EQ(config.out_dir, fs::path("/w"));
  EXPECT_EQ(config.projects, "firefox");
  EXPECT_EQ(config.grep, "login");
  EXPECT_EQ(config.workers, 2u);
  EXPECT_EQ(config.retries, 1u);
  EXPECT_TRUE(config.headed && config.update_snapshots && !config.debug);
  EXPECT_FALSE(config.config || config.script);
  EXPECT_EQ(config.env.at("OMBRIX_ENV"), "default");
}

}  // namespace

namespace {

// Started inside a git working tree, the run says once that it put the instance's keys
// there; outside one, or when they were already there, it says nothing.
TEST(TerminalRun, WarnsOnceWhenItCreatesTheKeysInsideAGitWorkingTree) {
  test_support::TempDir tree, plain, elsewhere;
  fs::create_directories(tree / ".git");
  fs::create_directories(tree / "sub");
  // A project folder that does not exist ends the run early; the keys are made before.
  const std::vector<std::string> args = {"--project-dir", (elsewhere / "missing").string(), "--list"};
  const std::string warning = "Warning: created " + (tree / "sub" / ".ombrix").string() +
                              "/ (this instance's signing and encryption keys) inside the git working tree " +
                              tree.path().string() + "; keep it out of commits, or start from a folder outside " +
                              "the tree and name the project with --project-dir (and --report-dir).\n";
  const auto first = ombrix(tree / "sub", args);
  EXPECT_TRUE(fs::exists(tree / "sub" / ".ombrix")) << first.out;
  const auto at = first.out.find(warning);
  EXPECT_NE(at, std::string::npos) << first.out;
  EXPECT_EQ(first.out.find("Warning: created", at + 1), std::string::npos) << first.out;
  EXPECT_EQ(ombrix(tree / "sub", args).out.find("Warning: created"), std::string::npos);
  EXPECT_EQ(ombrix(plain.path(), args).out.find("Warning: created"), std::string::npos);
}

}  // namespace
