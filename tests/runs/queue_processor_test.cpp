// The queue processor's choice of the next runnable entry.
#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "runs/queue_processor.h"
#include "support/dashboard_state.h"

namespace {

// Five entries are used up by four calls: the first drops 1 and 2 and returns 3, the second
// returns 4, the third 5, and the fourth finds nothing.
TEST(QueueProcessor, DropsGoneAndDisabledWorkflowsAndStripsWorkflowEntries) {
  test_support::DashboardState fixture;
  dashboard::AppState& state = fixture.state;
  config::Velmora doc;
  config::Workflow on;
  on.id = "on";
  on.name = "On";
  on.enabled = true;
  on.steps = {{"a.config.ts", "chromium", std::nullopt, std::nullopt}};
  // Copied after the steps are set, so the disabled workflow differs in its id and flag alone.
  config::Workflow off = on;
  off.id = "off";
  off.enabled = false;
  doc.workflows = {on, off};
  // take_next_runnable gets only the state, so the workflows must be on disk under its project
  // folder before the first call.
  ASSERT_TRUE(config::settings().save_velmora(state.project_dir, doc).ok());

  dashboard::QueuedRun disabled{.id = "1", .workflow = "off"};
  dashboard::QueuedRun gone{.id = "2", .workflow = "gone"};
  // The config and project on this entry are there to be cleared: a workflow's steps bring their
  // own.
  dashboard::QueuedRun workflow{.id = "3", .workflow = "on", .config = "x", .project = "y"};
  // The step list is set but empty. The workflow itself has one step, so an empty result shows
  // that the entry's list was used.
  dashboard::QueuedRun rerun{.id = "4", .workflow = "on", .retry_steps = std::vector<config::WorkflowStep>{}};
  dashboard::QueuedRun adhoc{.id = "5", .config = "c.config.ts", .project = "p"};
  state.queue.set({disabled, gone, workflow, rerun, adhoc});

  testing::internal::CaptureStderr();
  auto first = runs::take_next_runnable(state);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[queue] dropped queued run 1: workflow off is disabled.\n"
            "[queue] dropped queued run 2: workflow gone is not found.\n");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->entry.id, "3");
  EXPECT_EQ(first->entry.config, std::nullopt);
  EXPECT_EQ(first->entry.project, std::nullopt);
  EXPECT_EQ(first->workflow_name, "On");
  ASSERT_TRUE(first->steps);
  EXPECT_EQ(first->steps->size(), 1u);
  // Read back from the report folder: of five entries two were dropped and one taken, and the
  // shorter queue is already saved.
  EXPECT_EQ(dashboard::load_queue(state.report_dir).size(), 2u);

  auto second = runs::take_next_runnable(state);
  ASSERT_TRUE(second && second->steps);
  EXPECT_TRUE(second->steps->empty());  // the rerun's own steps

  auto third = runs::take_next_runnable(state);
  ASSERT_TRUE(third);
  // An entry without a workflow comes back with no steps, workflow id or name, and keeps its
  // config and project.
  EXPECT_FALSE(third->steps || third->workflow_id || third->workflow_name);
  EXPECT_EQ(third->entry.config, "c.config.ts");
  EXPECT_EQ(third->entry.project, "p");
  EXPECT_FALSE(runs::take_next_runnable(state));
}

}  // namespace
