// The queue processor of one dashboard: every kQueuePassPeriod, when a run slot is free,
// it takes the first runnable entry of the run queue and starts its run body on the
// blocking pool; at most one run starts per pass. Entries whose workflow is gone or
// disabled are dropped with a "[queue] dropped queued run ..." line on standard error.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/workflow.h"
#include "dashboard/app_state.h"
#include "net/async.h"

namespace runs {

inline constexpr std::chrono::seconds kQueuePassPeriod{5};

struct Runnable {
  dashboard::QueuedRun entry;
  // All three present for a workflow entry, all absent for an ad-hoc one.
  std::optional<std::vector<config::WorkflowStep>> steps;
  std::optional<std::string> workflow_id;
  std::optional<std::string> workflow_name;
};

// Removes entries from the head (saving the queue after each) until one can run: an
// ad-hoc entry, or one whose workflow exists and is enabled (its config and project
// cleared; the steps are its retry steps, else the workflow's current steps).
std::optional<Runnable> take_next_runnable(dashboard::AppState& state);

// One pass: when a slot is free, starts the next runnable entry. True when one started.
bool queue_pass(const std::shared_ptr<dashboard::AppState>& state);

// Never returns: a pass kQueuePassPeriod after the start and after the end of each pass.
net::Async<void> queue_processor(std::shared_ptr<dashboard::AppState> state);

}  // namespace runs
