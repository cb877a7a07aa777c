/*
 * Checks the helpers that run an outside program while passing its output on line by line, and the
 * reader of Playwright's JSON report. The run tests start real processes and collect lines through
 * a LineLog callback; a failure's text is built from the command line, the way the program ended
 * and the tail of its output. The report tests write a file first, because the reader takes a path
 * and removes the report it has read.
 */
#include "runner/streaming.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "runner/json_report.h"
#include "support/fake_program.h"
#include "support/line_log.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

using Lines = test_support::LineLog;

TEST(RunStreaming, SuccessForwardsEveryLine) {
  TempDir dir;
  Lines got;
  auto done = runner::run_streaming("sh", {"-c", "pwd; echo warn >&2"}, dir.path(), got.fn());
  ASSERT_TRUE(done.ok()) << done.error().to_string();
  EXPECT_EQ(got.lines.size(), 2u);
  // One line comes from stdout and one from stderr, and their order is not fixed, so the folder is
  // searched for and not expected first.
  EXPECT_NE(std::find(got.lines.begin(), got.lines.end(), dir.path().string() + "\n"), got.lines.end());
}

TEST(RunStreaming, AFailureQuotesTheLastTwelveLines) {
  Lines got;
  auto failed = runner::run_streaming("sh", {"-c", "for i in $(seq 1 20); do echo line $i; done; echo; exit 2"},
                                      fs::current_path(), got.fn());
  ASSERT_FALSE(failed.ok());
  std::string expected = "sh -c for i in $(seq 1 20); do echo line $i; done; echo; exit 2 exited 2:\n";
  // The blank line echoed last is forwarded, which makes 21 lines received, but it takes none of
  // the twelve places: the quote starts at 20 - 12 + 1 = 9 and ends without a newline.
  for (int i = 9; i <= 20; ++i) expected += "line " + std::to_string(i) + (i < 20 ? "\n" : "");
  EXPECT_EQ(failed.error().to_string(), expected);
  EXPECT_EQ(got.lines.size(), 21u);

  // Output of nothing but spaces leaves nothing to quote, so the message has no colon. A shell
  // killed by a signal has no exit code to show.
  auto silent = runner::run_streaming("sh", {"-c", "echo '  '; kill -9 $$"}, fs::current_path(), got.fn());
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().to_string(), "sh -c echo '  '; kill -9 $$ exited a signal");

  auto missing = runner::run_streaming("ombrix-no-such-installer", {"ci"}, fs::current_path(), got.fn());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Failed to run 'ombrix-no-such-installer ci': No such file or directory");
}

TEST(InstallBrowsers, RunsTheProjectsPlaywrightInstallAndReportsAFailure) {
  // A stand-in npx first on PATH records what it was asked and fails.
  TempDir project;
  Lines got;
  common::Status failed;
  {
    test_support::FakeProgram npx("npx", "echo \"$PWD: $*\"\n");
    npx.answer("", 1);
    failed = runner::install_browsers(project.path(), got.fn());
    EXPECT_EQ(npx.argv(), (std::vector<std::string>{"playwright", "install"}));
  }
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "Playwright browser installation failed.");
  EXPECT_EQ(got.lines, std::vector<std::string>{project.path().string() + ": playwright install\n"});
}

TEST(JsonReport, AReportIsReadOnceAndRemoved) {
  TempDir dir;
  const fs::path file = dir / ".playwright-json-result.json";
  write_file(file,
             R"({"config": {"ignored": true}, "suites": [{"title": "a.spec.ts", "file": "a.spec.ts", "specs": []}],)"
             R"( "stats": {"startTime": "2024-05-01T10:00:00.000Z", "duration": 12.5, "expected": 3,)"
             R"( "unexpected": 1, "flaky": 0, "skipped": 2}})");
  const auto report = runner::read_json_report(file);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->stats.expected, 3u);
  EXPECT_EQ(report->stats.skipped, 2u);
  ASSERT_EQ(report->suites.size(), 1u);
  EXPECT_FALSE(fs::exists(file));
  // With the file gone, a second read gives nullopt and not the earlier result again.
  EXPECT_EQ(runner::read_json_report(file), std::nullopt);
}

TEST(JsonReport, AWrongShapeIsSalvagedAndGarbageIsMissing) {
  TempDir dir;
  const fs::path file = dir / "r.json";
  const std::string stats =
      R"({"startTime": "s", "duration": 1, "expected": 4, "unexpected": 0, "flaky": 1, "skipped": 0})";
  struct Case {
    std::string text;
    bool present;
    std::uint32_t expected;
    std::size_t suites;
  };
  // Salvage works part by part: a suite with a numeric title is dropped while expected stays 4,
  // and a count of -1 becomes 0 while the suite is kept. An array is valid JSON and gives an empty
  // report; text that does not parse, or holds a byte that is not UTF-8, gives none.
  const Case cases[] = {
      {R"({"suites": [{"title": 5, "specs": []}], "stats": )" + stats + "}", true, 4, 0},
      {R"({"suites": [{"title": "kept", "specs": []}], "stats": {"expected": -1}})", true, 0, 1},
      {R"({"suites": {"title": "x"}, "stats": "none"})", true, 0, 0},
      {"[1, 2]", true, 0, 0},
      {"not json", false, 0, 0},
      {"{\"suites\": [], \"stats\": {\"startTime\": \"\xff\"}}", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write_file(file, c.text);
    testing::internal::CaptureStderr();
    const auto report = runner::read_json_report(file);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(report.has_value(), c.present);
    if (c.present && c.text.front() == '{') {
      EXPECT_EQ(err.rfind("  [report] typed parse failed (", 0), 0u) << err;
      EXPECT_TRUE(err.ends_with("); salvaging stats from raw JSON\n")) << err;
      // The parser's own error text must not break the message over several lines.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1);
    }
    if (!report) continue;
    EXPECT_EQ(report->stats.expected, c.expected);
    EXPECT_EQ(report->suites.size(), c.suites);
    EXPECT_FALSE(fs::exists(file));
  }
}

}  // namespace
