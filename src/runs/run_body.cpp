/*
 * Carries a run from a claimed slot to its final state. start_run_body leaves a mark on disk when
 * there is storage and submits run_body to the blocking pool. run_body executes the workflow or
 * the ad-hoc test, publishes the outcome for the dashboard, may queue a rerun and stamps the
 * schedule that asked for the run. The slot must already be taken when start_run_body is called:
 * run_body gives it up at its end, or start_run_body does when the body cannot be submitted.
 */
#include "runs/run_body.h"

#include <cctype>
#include <thread>

#include "common/allocator.h"
#include "common/console.h"
#include "common/console_text.h"
#include "common/time_text.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"
#include "net/runtime.h"
#include "runs/retry.h"
#include "runs/workflow_run.h"

namespace runs {

void set_running(dashboard::AppState& state, const std::optional<std::string>& workflow_name,
                 const std::optional<std::string>& env) {
  const auto now = state.clock->steady();
  state.run_state.set(dashboard::RunRunning{workflow_name, env, now});
}

void report_failure(std::string_view run_id, const common::Error& error) {
  const auto causes = error.causes();
  // An error without causes prints nothing here; its headline still reaches the dashboard through
  // set_outcome.
  if (causes.empty()) return;
  const std::string prefix = "  run " + std::string(run_id);
  std::string text = prefix + " failed: " + common::one_line(error.headline()) + "\n";
  for (const auto& cause : causes) {
    std::string_view rest = cause;
    // Gives each non-empty line of a cause the run's prefix, so it can be told from the output of
    // other runs. A cause "a\r\n\nb" gives two lines, "a" and "b": the carriage return is cut off
    // and the empty line skipped.
    while (!rest.empty()) {
      const auto eol = rest.find('\n');
      std::string_view line = rest.substr(0, eol);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (!line.empty()) text += prefix + ": " + common::one_line(line) + "\n";
      if (eol == std::string_view::npos) break;
      rest.remove_prefix(eol + 1);
    }
  }
  common::err_text(text);
}

void set_outcome(dashboard::AppState& state, const common::Result<runs::RunResult>& outcome,
                 const std::optional<std::string>& workflow_name) {
  // Failure is tested first because the outcome holds a result only on success. A result without a
  // run id means that no tests ran, so its passed value is not used.
  if (!outcome.ok()) {
    state.run_state.set(dashboard::RunError{outcome.error().headline()});
  } else if (!outcome->run_id) {
    state.run_state.set(dashboard::RunNoTests{outcome->log, workflow_name});
  } else {
    state.run_state.set(dashboard::RunFinished{*outcome->run_id, outcome->log, workflow_name, outcome->passed});
  }
}

void stamp_schedule(dashboard::AppState& state, const std::string& schedule_id) {
  const std::string now = common::time_text::rfc3339_utc(state.clock->wall());
  // The change and the save happen inside one with call, so the list written is the one just
  // changed. It is saved even when no schedule has this id any more.
  state.schedules.with([&](std::vector<config::Schedule>& list) {
    for (auto& s : list) {
      if (s.id != schedule_id) continue;
      s.last_run = now;
      // A "once" schedule is switched off after its run, whether that passed or failed.
      if (s.mode == "once") s.enabled = false;
      break;
    }
    (void)state.settings->save_schedules(state.project_dir, list);
  });
}

void run_body(const std::shared_ptr<dashboard::AppState>& state, RunJob job,
              const std::shared_ptr<storage::ExecutingRun>& started) {
  // Declared outside the try block so that it lasts to the end of the function: the slot stays
  // taken through the rerun decision and the schedule stamp, and is freed on every way out.
  dashboard::SlotGuard slot(state, job.run.id);
  try {
    // Only reruns taken from the queue wait. The wait blocks this pool thread while the run
    // already holds its slot.
    if (job.from_queue && job.run.retry_steps) std::this_thread::sleep_for(kRerunDelay);
    const auto& run = job.run;
    common::Result<runs::RunResult> outcome =
        job.steps ? runs::run_workflow_blocking(*state, run.env, *job.steps, run.workflow, job.workflow_name,
                                                run.retry_attempt, started.get())
                  : runs::run_test_blocking(*state, run.env, run.config, run.project, started.get());
    // Null when the dashboard has no storage, since no mark was made then.
    if (started) started->clear();
    if (!outcome.ok()) report_failure(run.id, outcome.error());
    set_outcome(*state, outcome, job.workflow_name);
    // Needs a recorded run: an error or a run without tests is not repeated.
    if (outcome.ok() && outcome->run_id) {
      (void)runs::maybe_enqueue_retry(*state, run, outcome->passed, outcome->rerunnable);
    }
  } catch (...) {
    // A thrown failure ends up like a returned one, as a line on standard error and an error
    // state, and the steps below still run.
    const std::string why = common::exception_text(std::current_exception());
    common::err_line("  run " + job.run.id + " failed: " + why);
    state->run_state.set(dashboard::RunError{why});
  }
  // Outside the try block, so a schedule is stamped even when its run threw.
  if (job.run.schedule_id) stamp_schedule(*state, *job.run.schedule_id);
  // The run's reports and records are freed by now; a large one would otherwise stay in
  // the process's heaps.
  common::release_free_memory();
}

namespace {

// How an executing run is named at the next start when the server dies before the run
// has made its work folder.
std::string started_label(const RunJob& job) {
  const std::string& id = job.run.id;
  if (job.steps) return job.workflow_name ? "Run " + id + " of workflow \"" + *job.workflow_name + "\"" : "Run " + id;
  return job.run.config ? "Ad-hoc run " + id + " of " + *job.run.config : "Ad-hoc run " + id;
}

// The mark's file name: "started-" and the slot id, every character but a letter, a digit,
// "-" and "_" written as "_" (slot ids of one server are unique).
std::string started_mark_name(std::string_view id) {
  std::string name = "started-";
  // isalnum is undefined for negative values, which a plain char can hold, hence the cast. The id
  // "retry_17.a" gives "started-retry_17_a".
  for (const char c : id) name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  return name;
}

}  // namespace

void start_run_body(std::shared_ptr<dashboard::AppState> state, RunJob job) {
  net::Runtime* runtime = net::Runtime::current();
  // Copied because job is moved into the body below, while the refusal branch still needs the id.
  const std::string id = job.run.id;
  // Shared only to travel with the body, which std::function must be able to copy.
  std::shared_ptr<storage::ExecutingRun> started;
  if (state->storage) {
    started = std::make_shared<storage::ExecutingRun>(
        storage::ExecutingRun::mark(state->storage->report_dir(), started_mark_name(id), started_label(job), {}));
  }
  // Mutable so that the job can be moved out instead of copied; the body is therefore good for one
  // call.
  auto body = [state, job = std::move(job), started]() mutable { run_body(state, std::move(job), started); };
  if (runtime == nullptr || !runtime->submit_blocking(std::move(body))) {
    // No body will run, so no SlotGuard will free the slot; without this call it would stay taken.
    state->end_run(id);
    state->run_state.set(dashboard::RunError{"The run could not be started: the server is shutting down."});
  }
}

}  // namespace runs
