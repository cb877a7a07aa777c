// The Prometheus page: the families in order, newest workflow first, label escaping, and
// (where Debian's prometheus package is installed) promtool's acceptance of the page.
#include "metrics/prometheus.h"

#include <gtest/gtest.h>

#include <fstream>

#include "net/http_test_support.h"
#include "support/temp_dir.h"

namespace {

using metrics::PageContext;

// Builds a recorded run. Every row has one failed test, and flaky and skipped stay at their
// defaults, which the page shows as 0.
report::RunSummary row(std::string timestamp, std::optional<std::string> workflow, std::optional<std::string> name,
                       std::uint32_t passed, double duration_ms) {
  report::RunSummary r;
  r.timestamp = std::move(timestamp);
  r.workflow = std::move(workflow);
  r.workflow_name = std::move(name);
  r.passed = passed;
  r.failed = 1;
  r.duration_ms = duration_ms;
  return r;
}

// The two lines that open a family, HELP before TYPE; only the runs counter needs another type
// than gauge.
std::string head(std::string_view name, std::string_view help, std::string_view type = "gauge") {
  return "# HELP " + std::string(name) + " " + std::string(help) + "\n# TYPE " + std::string(name) + " " +
         std::string(type) + "\n";
}

// The rows are not in time order, workflow a appears twice, b's name holds each character that a
// label must escape, and the last row has neither a workflow nor a readable time.
const std::vector<report::RunSummary> kRows = {
    row("2025-03-14T10:00:00Z", "a", "A", 1, 10),
    row("2025-03-14T11:00:00Z", "b", "B \"x\"\\\n", 2, 12345.678),
    row("2025-03-14T09:00:00Z", "a", "A", 9, 5),
    row("not a time", std::nullopt, "", 0, 0),
};

// The expected order is ad-hoc, B, A. That is the order of the timestamps compared as text, newest
// first: the unreadable one begins with n, which sorts above the digit 2 of the dates.
TEST(PrometheusPage, FamiliesInOrderNewestWorkflowFirst) {
  PageContext context;
  context.project = "shop";
  context.version = "1.7.1+abc";
  // The empty workflow is shown as ad-hoc, and a run in progress adds the started-timestamp
  // family, which an idle server leaves out.
  context.running = metrics::RunningRun{"", "qa", 1700000000};
  // Puts key in as it is, so the caller passes it already escaped.
  auto line = [](std::string_view family, std::string_view key, std::string_view value) {
    return "ombrix_" + std::string(family) + "{project=\"shop\",workflow=\"" + std::string(key) + "\"} " +
           std::string(value) + "\n";
  };
  // The name of b as label text: each quote, the backslash and the line break become two
  // characters that start with a backslash.
  const std::string bkey = "B \\\"x\\\"\\\\\\n";
  std::string want = head("ombrix_build_info", "ombrix version, always 1.") +
                     "ombrix_build_info{version=\"1.7.1+abc\",project=\"shop\"} 1\n" +
                     head("ombrix_run_in_progress", "1 while a run is executing, else 0.") +
                     "ombrix_run_in_progress{project=\"shop\",workflow=\"ad-hoc\",env=\"qa\"} 1\n" +
                     head("ombrix_run_started_timestamp_seconds", "Start time of the run in progress (unix seconds).") +
                     "ombrix_run_started_timestamp_seconds{project=\"shop\",workflow=\"ad-hoc\"} 1700000000\n";
  // A's value is 1, from its run at 10:00; the 9 belongs to the older run at 09:00.
  want += head("ombrix_last_run_passed", "Passed tests in the latest run of each workflow.") +
          line("last_run_passed", "ad-hoc", "0") + line("last_run_passed", bkey, "2") +
          line("last_run_passed", "A", "1");
  want += head("ombrix_last_run_failed", "Failed (unexpected) tests in the latest run.") +
          line("last_run_failed", "ad-hoc", "1") + line("last_run_failed", bkey, "1") +
          line("last_run_failed", "A", "1");
  want += head("ombrix_last_run_flaky", "Flaky tests in the latest run.") + line("last_run_flaky", "ad-hoc", "0") +
          line("last_run_flaky", bkey, "0") + line("last_run_flaky", "A", "0");
  want += head("ombrix_last_run_skipped", "Skipped tests in the latest run.") +
          line("last_run_skipped", "ad-hoc", "0") + line("last_run_skipped", bkey, "0") +
          line("last_run_skipped", "A", "0");
  // Fractions are kept, and a whole number has no decimal point: 12345.678 but 10.
  want += head("ombrix_last_run_duration_ms", "Duration of the latest run (ms).") +
          line("last_run_duration_ms", "ad-hoc", "0") + line("last_run_duration_ms", bkey, "12345.678") +
          line("last_run_duration_ms", "A", "10");
  // 11:00 and 10:00 UTC are 3600 seconds apart, as 1741950000 and 1741946400 are; a time that
  // can't be read gives 0.
  want += head("ombrix_last_run_timestamp_seconds", "Timestamp of the latest run (unix seconds).") +
          line("last_run_timestamp_seconds", "ad-hoc", "0") + line("last_run_timestamp_seconds", bkey, "1741950000") +
          line("last_run_timestamp_seconds", "A", "1741946400");
  // Counts all rows of a workflow, not just the latest, so A has 2.
  want += head("ombrix_runs_total", "Total recorded runs per workflow.", "counter") +
          line("runs_total", "ad-hoc", "1") + line("runs_total", bkey, "1") + line("runs_total", "A", "2");
  EXPECT_EQ(metrics::build_exposition(kRows, context), want);
}

TEST(PrometheusPage, AnIdleServerWithoutRunsHasOnlyTheFixedLines) {
  PageContext context;
  context.version = "v";
  const std::string page = metrics::build_exposition({}, context);
  EXPECT_TRUE(page.starts_with(head("ombrix_build_info", "ombrix version, always 1.") +
                               "ombrix_build_info{version=\"v\",project=\"-\"} 1\n" +
                               head("ombrix_run_in_progress", "1 while a run is executing, else 0.") +
                               "ombrix_run_in_progress{project=\"-\",workflow=\"\",env=\"\"} 0\n" +
                               head("ombrix_last_run_passed", "Passed tests in the latest run of each workflow.")));
  // Three lines each for build info and run in progress, then just the two opening lines for each
  // of the seven families without rows: 20 in all.
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 3 + 3 + 2 * 7);
  // No labels means no braces either.
  EXPECT_EQ(metrics::labels({}), "");
}

TEST(PrometheusPage, PromtoolAcceptsThePage) {
  if (test_support::run_command({"sh", "-c", "command -v promtool"}).status != 0) {
    GTEST_SKIP() << "promtool is not installed (Debian package prometheus)";
  }
  PageContext context;
  context.version = "1.0+x";
  context.running = metrics::RunningRun{"w", "", 1};
  test_support::TempDir dir;
  const auto file = dir.path() / "page.txt";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before promtool reads it.
  std::ofstream(file) << metrics::build_exposition(kRows, context);
  const auto r = test_support::run_command({"sh", "-c", "promtool check metrics < " + file.string() + " 2>&1"});
  // Status 3 is promtool's for lint findings on a page it parsed. The one it has is the
  // "_ms" in the duration gauge's name, which scrapers' dashboards already use: kept.
  const std::string known = "ombrix_last_run_duration_ms metric names should not contain abbreviated units\n";
  EXPECT_TRUE(r.status == 0 || (r.status == 3 && r.out == known)) << r.status << "\n" << r.out;
}

}  // namespace
