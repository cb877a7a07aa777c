// The automatic rerun decision after a recorded workflow run.
#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "runs/retry.h"
#include "support/dashboard_state.h"

namespace {

// A missing attempt counts as 0, and a rerun is queued while the attempt is below
// auto_rerun_failed. With a limit of 2, attempts 0 and 1 queue attempts 1 and 2, and attempt 2
// queues nothing.
TEST(AutoRerun, QueuesTheWorkflowsCurrentStepsWhileReRunsAreLeft) {
  test_support::DashboardState fixture;
  dashboard::AppState& state = fixture.state;
  config::Velmora doc;
  config::Workflow w;
  w.id = "w";
  w.name = "Nightly";
  w.auto_rerun_failed = 2;
  w.steps = {{"pw.config.ts", "chromium", std::nullopt, std::nullopt}};
  // A copy with the limit at 0, so the row using it can only be refused for that limit.
  config::Workflow never = w;
  never.id = "never";
  never.auto_rerun_failed = 0;
  doc.workflows = {w, never};
  ASSERT_TRUE(config::settings().save_velmora(state.project_dir, doc).ok());

  struct Case {
    std::optional<std::string> workflow;
    std::optional<std::uint32_t> attempt;
    bool passed, rerunnable, queued;
    std::string printed;
  };
  const std::string not_rerun =
      "[retry] 'Nightly' not rerun: a step passed but left no report, which a rerun cannot change.\n";
  // Each refused row fails for its own reason: the run passed, it had no workflow, the workflow is
  // unknown, the limit is zero, a rerun could not help, or the limit is reached. Only one of these
  // reasons prints a line.
  const Case cases[] = {
      {"w", std::nullopt, true, true, false, ""},
      {std::nullopt, std::nullopt, false, true, false, ""},
      {"gone", std::nullopt, false, true, false, ""},
      {"never", std::nullopt, false, true, false, ""},
      {"w", 2, false, false, false, not_rerun},  // printed even with the budget used up
      {"w", 2, false, true, false, ""},
      {"w", std::nullopt, false, true, true, ""},
      {"w", 1, false, true, true, ""},
  };
  for (const auto& c : cases) {
    // Emptied for each row, because an entry queued by an earlier one would spoil the count below.
    state.queue.set({});
    dashboard::QueuedRun finished;
    finished.id = "manual_1";
    finished.workflow = c.workflow;
    finished.env = "qa";
    finished.retry_attempt = c.attempt;
    testing::internal::CaptureStdout();
    const bool queued = runs::maybe_enqueue_retry(state, finished, c.passed, c.rerunnable);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(queued, c.queued) << c.workflow.value_or("-") << " " << c.attempt.value_or(0);
    const auto queue = dashboard::load_queue(state.report_dir);
    ASSERT_EQ(queue.size(), c.queued ? 1u : 0u);
    // The checks below index the first entry, which exists only for rows that queue one.
    if (!c.queued) continue;
    EXPECT_TRUE(queue[0].id.starts_with("retry_"));
    EXPECT_EQ(queue[0].env, "qa");
    // The stored attempt is one above that of the finished run: unset becomes 1, and 1 becomes 2.
    EXPECT_EQ(queue[0].retry_attempt, c.attempt.value_or(0) + 1);
    // The finished run carries no steps, so the single step found here comes from the saved
    // workflow.
    ASSERT_TRUE(queue[0].retry_steps);
    EXPECT_EQ(queue[0].retry_steps->size(), 1u);
  }
}

}  // namespace
