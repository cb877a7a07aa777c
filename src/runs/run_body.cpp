#include "runs/run_body.h"

#include <thread>

#include "common/allocator.h"
#include "common/console.h"
#include "common/time_text.h"
#include "config/velmora_file.h"
#include "runs/retry.h"
#include "runs/workflow_run.h"
#include "web/runtime.h"

namespace runs {

void set_running(web::AppState& state, const std::optional<std::string>& workflow_name,
                 const std::optional<std::string>& env) {
  const auto now = state.clock->steady();
  state.run_state.set(web::RunRunning{workflow_name, env, now});
}

void set_outcome(web::AppState& state, const common::Result<web::RunResult>& outcome,
                 const std::optional<std::string>& workflow_name) {
  if (!outcome.ok()) {
    state.run_state.set(web::RunError{outcome.error().headline()});
  } else if (!outcome->run_id) {
    state.run_state.set(web::RunNoTests{outcome->log, workflow_name});
  } else {
    state.run_state.set(web::RunFinished{*outcome->run_id, outcome->log, workflow_name, outcome->passed});
  }
}

void stamp_schedule(web::AppState& state, const std::string& schedule_id) {
  const std::string now = time_text::rfc3339_utc(state.clock->wall());
  state.schedules.with([&](std::vector<auth::Schedule>& list) {
    for (auto& s : list) {
      if (s.id != schedule_id) continue;
      s.last_run = now;
      if (s.mode == "once") s.enabled = false;
      break;
    }
    (void)auth::save_schedules(state.project_dir, list);
  });
}

void run_body(const std::shared_ptr<web::AppState>& state, RunJob job) {
  web::SlotGuard slot(state, job.run.id);
  try {
    if (job.from_queue && job.run.retry_steps) std::this_thread::sleep_for(kRerunDelay);
    const auto& run = job.run;
    common::Result<web::RunResult> outcome =
        job.steps ? web::run_workflow_blocking(*state, run.env, *job.steps, run.workflow, job.workflow_name,
                                               run.retry_attempt)
                  : web::run_test_blocking(*state, run.env, run.config, run.project);
    set_outcome(*state, outcome, job.workflow_name);
    if (outcome.ok() && outcome->run_id) {
      (void)web::maybe_enqueue_retry(*state, run, outcome->passed, outcome->rerunnable);
    }
  } catch (...) {
    const std::string why = common::exception_text(std::current_exception());
    console::err_line("  run " + job.run.id + " failed: " + why);
    state->run_state.set(web::RunError{why});
  }
  if (job.run.schedule_id) stamp_schedule(*state, *job.run.schedule_id);
  // The run's reports and records are freed by now; a large one would otherwise stay in
  // the process's heaps.
  allocator::release_free_memory();
}

void start_run_body(std::shared_ptr<web::AppState> state, RunJob job) {
  web::Runtime* runtime = web::Runtime::current();
  const std::string id = job.run.id;
  auto body = [state, job = std::move(job)]() mutable { run_body(state, std::move(job)); };
  if (runtime == nullptr || !runtime->submit_blocking(std::move(body))) {
    state->end_run(id);
    state->run_state.set(web::RunError{"The run could not be started: the server is shutting down."});
  }
}

}  // namespace runs
