/*
 * Moves entries from the dashboard's waiting queue into running state. queue_processor sleeps and
 * calls queue_pass in an endless loop; queue_pass checks for room, gets an entry from
 * take_next_runnable, claims a slot and passes the job to start_run_body. An entry is off the
 * queue before its slot is certain, so a failed claim has to put it back.
 */
#include "runs/queue_processor.h"

#include <fmt/format.h>

#include "common/console.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"
#include "runs/run_body.h"

namespace runs {

std::optional<Runnable> take_next_runnable(dashboard::AppState& state) {
  while (true) {
    // Testing for an empty queue and removing the head happen inside one with call, so both see
    // the same list.
    auto entry = state.queue.with([](std::vector<dashboard::QueuedRun>& q) -> std::optional<dashboard::QueuedRun> {
      if (q.empty()) return std::nullopt;
      dashboard::QueuedRun first = std::move(q.front());
      q.erase(q.begin());
      return first;
    });
    if (!entry) return std::nullopt;
    state.save_queue();
    if (!entry->workflow) return Runnable{std::move(*entry), std::nullopt, std::nullopt, std::nullopt};
    // A workflow run takes its work from its steps; an ad-hoc entry, returned above, keeps its
    // config and project.
    entry->config.reset();
    entry->project.reset();
    const auto settings = state.settings->load_velmora(state.project_dir);
    const config::Workflow* found = settings.find_workflow(*entry->workflow);
    if (found != nullptr && found->enabled) {
      // Steps stored with a rerun win over the workflow's current ones, but the workflow must
      // still exist and be enabled. The steps are copied because found points into settings, which
      // ends with this turn of the loop.
      auto steps = entry->retry_steps ? *entry->retry_steps : found->steps;
      // Copied before the entry is moved from in the next statement.
      std::optional<std::string> id = entry->workflow;
      return Runnable{std::move(*entry), std::move(steps), std::move(id), found->name};
    }
    common::err_line(fmt::format("[queue] dropped queued run {}: workflow {} is {}.", entry->id, *entry->workflow,
                                 found != nullptr ? "disabled" : "not found"));
  }
}

bool queue_pass(const std::shared_ptr<dashboard::AppState>& state) {
  // Tested before the queue is touched, so a full dashboard does not take out an entry and save
  // the queue twice just to put it back.
  if (state->at_capacity()) return false;
  auto next = take_next_runnable(*state);
  if (!next) return false;
  // The slot is tested and taken in one step: a starter that took the last slot since
  // the test above leaves the entry at the head of the queue for the next pass.
  if (state->try_begin_run(next->entry, false) != dashboard::AppState::SlotAnswer::kStarted) {
    // Only this entry returns, to the head so that it keeps its turn. Entries dropped on the way
    // to it stay dropped.
    state->queue.with([&](std::vector<dashboard::QueuedRun>& q) { q.insert(q.begin(), next->entry); });
    state->save_queue();
    return false;
  }
  ::runs::set_running(*state, next->workflow_name, next->entry.env);
  ::runs::RunJob job{std::move(next->entry), std::move(next->steps), std::move(next->workflow_name), true};
  ::runs::start_run_body(state, std::move(job));
  return true;
}

net::Async<void> queue_processor(std::shared_ptr<dashboard::AppState> state) {
  while (true) {
    co_await net::sleep_for(kQueuePassPeriod);
    // An exception that got out would end the loop, and queued runs would no longer start; caught
    // here, it costs one pass.
    try {
      (void)queue_pass(state);
    } catch (...) {
      common::err_line("  [queue] pass failed: " + common::exception_text(std::current_exception()));
    }
  }
}

}  // namespace runs
