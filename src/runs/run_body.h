// The run body every starter hands to the blocking pool (POST /api/run, the webhook and
// the queue processor), and the run-state changes around it.
//
// A body owns its run's slot (a SlotGuard made first thing), waits first when it is a
// queued rerun, runs the workflow or the ad-hoc run, sets the dashboard's run state from
// the outcome, asks for an automatic rerun, stamps the schedule that queued it, and frees
// the slot on every path, also when the run throws.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/workflow.h"
#include "dashboard/app_state.h"
#include "runs/run_result.h"
#include "storage/interrupted_runs.h"

namespace runs {

// How long a queued rerun holds its slot before it runs.
inline constexpr std::chrono::seconds kRerunDelay{5};

struct RunJob {
  // The run's description; its id is the slot id.
  dashboard::QueuedRun run;
  // Present: a workflow run of these steps (the run's workflow id); none: an ad-hoc run of
  // the description's config and project.
  std::optional<std::vector<config::WorkflowStep>> steps;
  std::optional<std::string> workflow_name;
  // A queue-started body waits kRerunDelay first when the entry carries retry steps.
  bool from_queue = false;
};

// Sets the run state to running {workflow name, env, now}.
void set_running(dashboard::AppState& state, const std::optional<std::string>& workflow_name,
                 const std::optional<std::string>& env);
// Sets the run state from a run's outcome: error (the headline), no tests, or finished.
void set_outcome(dashboard::AppState& state, const common::Result<runs::RunResult>& outcome,
                 const std::optional<std::string>& workflow_name);

// A run that ended in an error: the run state shows only the error's headline, so the
// rest (the set-up lines and causes a run function puts beneath it) goes to standard
// error, one line each, under the run's slot id: "  run <id> failed: <headline>", then
// "  run <id>: <line>". An error without causes prints nothing.
void report_failure(std::string_view run_id, const common::Error& error);

// The body itself, on the calling thread. The slot of `job.run.id` must be registered.
// `started`, when given, is the run's mark from before its start was answered; the run
// clears it once it holds the mark of its own work folder, the body when the run ends.
void run_body(const std::shared_ptr<dashboard::AppState>& state, RunJob job,
              const std::shared_ptr<storage::ExecutingRun>& started = nullptr);

// Marks the run as executing (a mark without a work folder, named after the slot id), then
// hands run_body to the blocking pool, so that a server killed once its starter has
// answered still names the run at its next start. When the pool refuses it, the slot is
// freed, the mark dropped and the run state shows the error.
void start_run_body(std::shared_ptr<dashboard::AppState> state, RunJob job);

// Stamps the schedule with this id: "last_run" now (UTC, "+00:00"), a "once" schedule
// switched off; then saves the whole list, found or not, under the schedules lock.
void stamp_schedule(dashboard::AppState& state, const std::string& schedule_id);

}  // namespace runs
