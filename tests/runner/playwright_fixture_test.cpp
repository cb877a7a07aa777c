// The real Playwright fixture (tests/fixtures/playwright) run through the real runner:
// its command built as for a workflow step, run by LocalProcess under a time limit, and its
// real JSON report read back.
#include <gtest/gtest.h>

#include "executor/capture.h"
#include "executor/local_process.h"
#include "runner/json_report.h"
#include "runner/test_command.h"
#include "support/fixture_projects.h"

namespace {

namespace fs = std::filesystem;

const fs::path& kFixture = test_support::kPlaywrightFixture;

TEST(PlaywrightFixture, ARealRunYieldsTheReportTheFixtureHolds) {
  ASSERT_TRUE(fs::exists(kFixture / "node_modules" / "@playwright" / "test"))
      << "The fixture's packages are missing: run npm ci in " << kFixture << " (scripts/dev.sh does).";
  test_support::TempDir out;
  runner::RunConfig config;
  config.project_dir = kFixture;
  config.out_dir = out.path();
  // Programs differ in which spelling they read, so both are set. Requests to the fixture's local
  // server then bypass a proxy configured on the machine.
  config.env = {{"NO_PROXY", "127.0.0.1,localhost"}, {"no_proxy", "127.0.0.1,localhost"}};
  auto [spec, report_path] = runner::build_test_command(config);
  spec.timeout = std::chrono::seconds(120);

  auto run = executor::run_step_capturing(executor::LocalProcess(), spec, out.path());
  ASSERT_TRUE(run.ok()) << run.error().to_string();
  // An ok result only says that the process was run and captured; its exit code is checked apart
  // from that.
  EXPECT_EQ(run->outcome.code, 1) << run->output;  // a failed test fails the run

  const auto report = runner::read_json_report(report_path);
  ASSERT_TRUE(report.has_value()) << run->output;
  // The counts 3 + 1 + 1 + 1 add up to the 6 tests looked up by title below. The flaky test has
  // its own count and is not among the expected ones, although it passed in the end.
  EXPECT_EQ(report->stats.expected, 3u) << run->output;
  EXPECT_EQ(report->stats.unexpected, 1u);
  EXPECT_EQ(report->stats.skipped, 1u);
  EXPECT_EQ(report->stats.flaky, 1u);
  // Reading the report removes its file, while the HTML report stays in the output folder.
  EXPECT_FALSE(fs::exists(report_path));
  EXPECT_TRUE(fs::exists(out / "html-report" / "index.html"));

  const auto tests = test_support::tests_by_title(report->suites);
  ASSERT_EQ(tests.size(), 6u);
  const report::Test& failing = tests.at("fails with a multi-line error");
  ASSERT_FALSE(failing.results.empty());
  ASSERT_FALSE(failing.results[0].errors.empty());
  // A missing message becomes an empty string, so the check fails instead of throwing.
  EXPECT_NE(
      failing.results[0].errors[0].message.value_or("").find("first line of the failure\nsecond line of the failure"),
      std::string::npos);
  const report::Test& flaky = tests.at("is flaky: fails once, passes on retry");
  EXPECT_EQ(flaky.status, "flaky");
  // The status belongs to the whole test, while results holds one entry per attempt, in the order
  // they ran.
  ASSERT_EQ(flaky.results.size(), 2u);
  EXPECT_EQ(flaky.results[0].status, "failed");
  EXPECT_EQ(flaky.results[1].status, "passed");
  EXPECT_EQ(tests.at("is skipped").status, "skipped");
  EXPECT_EQ(tests.at("request fixture reaches a local server").status, "expected");

  const report::Test& page = tests.at("page renders in chromium");
  EXPECT_EQ(page.status, "expected") << run->output;
  // The loops below would also pass with no attachments, so this flag proves that at least one
  // picture was examined.
  bool screenshot = false;
  for (const auto& result : page.results) {
    for (const auto& a : result.attachments) {
      if (a.contentType != "image/png" || !a.path) continue;
      ASSERT_TRUE(fs::exists(*a.path)) << *a.path;
      // The content type is only what the report claims; these four bytes open every PNG file.
      EXPECT_EQ(test_support::read_file(*a.path).substr(0, 4), "\x89PNG");
      screenshot = true;
    }
  }
  EXPECT_TRUE(screenshot);
  // Every attachment the report names exists.
  for (const auto& [title, test] : tests) {
    for (const auto& result : test.results) {
      for (const auto& a : result.attachments) {
        // The path is optional, since an attachment can carry its content in the report itself.
        if (a.path) {
          EXPECT_TRUE(fs::exists(*a.path)) << title << ": " << *a.path;
        }
      }
    }
  }
}

}  // namespace
