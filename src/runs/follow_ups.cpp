/*
 * Starts the work that follows a recorded run and returns without waiting for it.
 * start_workflow_follow_ups puts the run into one shared copy, decides about the Xray push and
 * hands each task to the launcher; launch_metrics_push does the last step for workflow and ad-hoc
 * runs alike. Tasks capture what they need by value or shared pointer, because they may outlive
 * the caller. Each one calls the registered FollowUps object through guarded, which turns an
 * exception into a line on standard error.
 */
#include "runs/follow_ups.h"

#include <mutex>
#include <thread>

#include "common/allocator.h"
#include "common/console.h"
#include "common/error.h"
#include "net/runtime.h"

namespace runs {
namespace {

std::mutex g_mu;
std::shared_ptr<const FollowUps> g_follow_ups;  // guarded by g_mu; none: the no-op set

// Runs one follow-up, keeping its failure away from the thread it runs on.
void guarded(std::string_view what, const std::function<void()>& task) {
  // An exception that leaves the function of a detached thread ends the whole process, so
  // everything is caught here, whatever its type.
  try {
    task();
  } catch (...) {
    common::err_line("  " + std::string(what) + " failed: " + common::exception_text(std::current_exception()));
  }
}

// One copy of the run for all its follow-ups. The last one to end frees it and gives the
// freed memory back to the system: a run's record may be very large.
std::shared_ptr<const report::SavedRun> shared_run(report::SavedRun run) {
  return std::shared_ptr<const report::SavedRun>(new report::SavedRun(std::move(run)), [](const report::SavedRun* p) {
    delete p;
    common::release_free_memory();
  });
}

}  // namespace

std::shared_ptr<const FollowUps> follow_ups() {
  std::lock_guard lock(g_mu);
  // The no-op set is made on first use, under the lock, so callers never get null. The pointer
  // returned keeps its set alive even if another one is registered while a task still uses it.
  if (!g_follow_ups) g_follow_ups = std::make_shared<const FollowUps>();
  return g_follow_ups;
}

void set_follow_ups(std::shared_ptr<const FollowUps> follow_ups) {
  std::lock_guard lock(g_mu);
  // Passing null brings back the no-op set, which the next follow_ups call creates.
  g_follow_ups = std::move(follow_ups);
}

void launch_detached(bool own_thread, std::function<void()> task) {
  if (own_thread) {
    // std::thread throws std::system_error when the system cannot start a thread. Caught here, it
    // does not stop the caller from launching the follow-ups that come after.
    try {
      std::thread(std::move(task)).detach();
    } catch (const std::system_error& e) {
      // The run is recorded already; only this push is lost.
      common::err_line(std::string("  [xray] could not start the push thread: ") + e.what());
    }
    return;
  }
  // On a thread without a current runtime the task is dropped with no message.
  if (net::Runtime* runtime = net::Runtime::current()) (void)runtime->submit_blocking(std::move(task));
}

void start_workflow_follow_ups(RecordedRun recorded, const config::Velmora& settings, const Launch& launch) {
  const auto all = follow_ups();
  // The record is moved into the one copy all follow-ups share.
  const auto shared = shared_run(std::move(recorded.run));
  // The reference stays valid to the end of this function because shared itself is copied, not
  // moved, into the tasks below.
  const auto& run = *shared;
  // The kind of the section is tested before its key is looked up, so a section that is missing,
  // is no object or lacks "enabled" counts as off.
  const bool xray_on = settings.xray && settings.xray->is_object() && settings.xray->contains("enabled") &&
                       (*settings.xray)["enabled"] == true;
  if (xray_on && run.workflow) {
    for (const auto& w : settings.workflows) {
      if (w.id != *run.workflow) continue;
      if (w.xray_push) {
        // XrayPush holds its run by value, so this copies the record, and only when a push is
        // really due. It must read from run, since recorded.run has been moved from by now.
        XrayPush push{*settings.xray,
                      run,
                      recorded.steps,
                      recorded.run_dir / "html-report",
                      settings.project_settings.testcase_id_prefix,
                      recorded.project_dir,
                      w.xray_test_plan_key,
                      w.xray_test_environment};
        launch(true, [all, keys = recorded.keys, settings = recorded.settings, push = std::move(push)] {
          guarded("[xray] push", [&] { all->push_to_xray(*keys, *settings, push); });
        });
      }
      // The first workflow with the run's id settles the matter, even when it does not ask for a
      // push.
      break;
    }
  }
  launch(false, [all, keys = recorded.keys, settings = recorded.settings, dir = recorded.project_dir, shared] {
    guarded("notification", [&] { all->notify(*keys, *settings, dir, *shared); });
  });
  launch(false, [all, keys = recorded.keys, settings = recorded.settings, dir = recorded.project_dir, shared] {
    guarded("ReportPortal push", [&] { all->push_to_reportportal(*keys, *settings, dir, *shared); });
  });
  launch_metrics_push(recorded.keys, recorded.settings, recorded.state_root, shared, launch);
}

void launch_metrics_push(std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings,
                         const std::filesystem::path& state_root, std::shared_ptr<const report::SavedRun> run,
                         const Launch& launch) {
  auto all = follow_ups();
  // state_root is a reference that may belong to the caller, so the task takes its own copy as
  // root.
  launch(false, [all, keys = std::move(keys), settings = std::move(settings), root = state_root, run = std::move(run)] {
    guarded("metrics push", [&] { all->push_metrics(*keys, *settings, root, *run); });
  });
}

void start_metrics_push(std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings,
                        const std::filesystem::path& state_root, const report::SavedRun& run, const Launch& launch) {
  // The run is copied as the argument of shared_run, so the caller's record may change or end once
  // this returns.
  launch_metrics_push(std::move(keys), std::move(settings), state_root, shared_run(run), launch);
}

}  // namespace runs
