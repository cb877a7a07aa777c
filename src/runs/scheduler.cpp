/*
 * Turns due schedules into queued run requests, on a loop that sleeps, makes a pass and carries on
 * after a failed one. A pass picks the due schedules from the live list, queues a request for each
 * unless one is waiting, and stamps last_run, which keeps the next pass from queueing it again.
 * The schedules and queue locks are taken one after the other, never nested.
 */
#include "runs/scheduler.h"

#include "common/console.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"

namespace runs {

bool is_due(const config::Schedule& s, common::time_text::TimePoint now) {
  if (!s.enabled) return false;
  const bool hourly = s.mode == "hourly";
  if (hourly ? common::time_text::format_local(now, "%M") != "00"
             : s.time != common::time_text::format_local(now, "%H:%M")) {
    return false;
  }
  if (!s.last_run) return true;
  const auto last = common::time_text::parse_rfc3339(*s.last_run);
  if (!last) return true;
  if (*last > now) return false;
  // The hour's text repeats when clocks go back, so a full elapsed hour also counts: the second
  // 01:00 is due an hour after the first.
  if (hourly) {
    // Once in every clock hour, whenever the previous run of this schedule ended.
    return common::time_text::format_local(*last, "%Y-%m-%d %H") !=
               common::time_text::format_local(now, "%Y-%m-%d %H") ||
           now - *last >= std::chrono::hours(1);
  }
  // Passes are closer together than a minute: stamped at 09:30:05, the schedule still matches at
  // 09:30:35, and 0 whole minutes keep it from being queued twice.
  return std::chrono::duration_cast<std::chrono::minutes>(now - *last).count() >= 2;
}

std::size_t scheduler_pass(dashboard::AppState& state) {
  const auto now = state.clock->wall();
  const auto due = state.schedules.with([&](const std::vector<config::Schedule>& list) {
    std::vector<config::Schedule> out;
    for (const auto& s : list) {
      if (is_due(s, now)) out.push_back(s);
    }
    return out;
  });
  std::size_t queued = 0;
  bool stamped = false;
  for (const auto& s : due) {
    const bool waiting = state.queue.with([&](const std::vector<dashboard::QueuedRun>& q) {
      for (const auto& e : q) {
        if (e.schedule_id == s.id) return true;
      }
      return false;
    });
    if (waiting) continue;
    dashboard::QueuedRun request;
    request.id = std::string(kScheduleIdPrefix) + s.id;
    request.workflow = s.workflow;
    request.env = s.env;
    request.schedule_id = s.id;
    state.queue.with([&](std::vector<dashboard::QueuedRun>& q) { q.push_back(std::move(request)); });
    ++queued;
    const std::string at = common::time_text::rfc3339_utc(state.clock->wall());
    state.schedules.with([&](std::vector<config::Schedule>& list) {
      // The due list holds copies, so the stamp is written to the live entry with the same id.
      for (auto& live : list) {
        if (live.id != s.id) continue;
        live.last_run = at;
        if (live.mode == "once") live.enabled = false;
        stamped = true;
        break;
      }
    });
  }
  if (stamped) {
    state.schedules.with([&](const std::vector<config::Schedule>& list) {
      (void)state.settings->save_schedules(state.project_dir, list);
    });
  }
  if (queued > 0) state.save_queue();
  return queued;
}

net::Async<void> scheduler_loop(std::shared_ptr<dashboard::AppState> state) {
  while (true) {
    co_await net::sleep_for(kSchedulerPeriod);
    try {
      (void)scheduler_pass(*state);
    } catch (...) {
      common::err_line("  [schedules] pass failed: " + common::exception_text(std::current_exception()));
    }
  }
}

}  // namespace runs
