// The scheduler of one dashboard: about every kSchedulerPeriod it reads the clock of the
// dashboard's state, and queues one run request ("sched_<id>") for every enabled schedule
// that is due and has no request still waiting, stamping the schedule's "last_run" (a
// "once" schedule is then switched off). It never starts runs; the queue processor does.
//
// Due: "hourly" at local minute 00, once in each local clock hour; any other mode when
// its "time" equals the local "HH:MM", at least 2 minutes after its "last_run". A
// "last_run" that does not parse counts as never; one in the future keeps it from being
// due.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/time_text.h"
#include "config/velmora.h"
#include "dashboard/app_state.h"
#include "net/async.h"

namespace runs {

inline constexpr std::chrono::seconds kSchedulerPeriod{30};
inline constexpr std::string_view kScheduleIdPrefix = "sched_";

bool is_due(const config::Schedule& schedule, common::time_text::TimePoint now);

// One pass at the state's clock; answers how many requests it queued.
std::size_t scheduler_pass(dashboard::AppState& state);

// Never returns: a pass kSchedulerPeriod after the start and after the end of each pass.
net::Async<void> scheduler_loop(std::shared_ptr<dashboard::AppState> state);

}  // namespace runs
