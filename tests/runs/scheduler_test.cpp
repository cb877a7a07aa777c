// The scheduler: which schedules are due at a clock reading, and one pass at an injected
// clock queuing, stamping and saving.
#include <gtest/gtest.h>

#include <ctime>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "runs/scheduler.h"
#include "support/dashboard_state.h"
#include "support/fake_clock.h"
#include "support/fake_program.h"

namespace {

using runs::is_due;

// The local clock reads as UTC for the life of the object.
class UtcClock {
 public:
  // The member sets TZ before this body runs, and tzset then makes the C library take it over.
  UtcClock() : tz_("TZ", "UTC") { ::tzset(); }
  ~UtcClock() { ::tzset(); }

 private:
  test_support::ScopedEnv tz_;
};

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
common::time_text::TimePoint at(std::string_view text) { return *common::time_text::parse_rfc3339(text); }

// Leaving out last_run stands for a schedule that has never run. The id is fixed, so a test with
// several schedules must give the others ids of their own.
config::Schedule schedule(std::string mode, std::string time, std::optional<std::string> last_run = std::nullopt,
                          bool enabled = true) {
  config::Schedule s;
  s.id = "1";
  s.workflow = "w";
  s.mode = std::move(mode);
  s.time = std::move(time);
  s.enabled = enabled;
  s.last_run = std::move(last_run);
  return s;
}

TEST(Scheduler, DueTest) {
  UtcClock utc;
  struct Case {
    config::Schedule s;
    std::string now;
    bool due;
  };
  // Daily, weekly and once match the minute, so 08:30:10 is due and 08:31:00 is not, and "8:30"
  // without its zero never matches. A recent last run blocks: 100 seconds ago is too close, 120
  // seconds is far enough. A last run in the future blocks too, while one that cannot be parsed
  // counts as none. Hourly compares clock hours instead, so a run at 09:15 does not block 10:00,
  // only 45 minutes later.
  const Case cases[] = {
      {schedule("daily", "08:30"), "2025-03-14T08:30:10Z", true},
      {schedule("daily", "08:30"), "2025-03-14T08:31:00Z", false},
      {schedule("daily", "08:30", std::nullopt, false), "2025-03-14T08:30:00Z", false},
      {schedule("daily", "8:30"), "2025-03-14T08:30:00Z", false},
      {schedule("weekly", "08:30"), "2025-03-14T08:30:00Z", true},
      {schedule("once", "08:30", "2025-03-14T08:29:00+00:00"), "2025-03-14T08:30:40Z", false},
      {schedule("once", "08:30", "2025-03-14T08:28:00+00:00"), "2025-03-14T08:30:00Z", true},
      {schedule("daily", "08:30", "not a time"), "2025-03-14T08:30:00Z", true},
      {schedule("daily", "08:30", "2025-03-15T08:30:00+00:00"), "2025-03-14T08:30:00Z", false},
      // Hourly: every full hour whatever "time" says, once in each clock hour.
      {schedule("hourly", "08:30"), "2025-03-14T10:00:20Z", true},
      {schedule("hourly", "10:00"), "2025-03-14T10:01:00Z", false},
      {schedule("hourly", "", "2025-03-14T10:00:05+00:00"), "2025-03-14T10:00:35Z", false},
      {schedule("hourly", "", "2025-03-14T09:15:00+00:00"), "2025-03-14T10:00:00Z", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_due(c.s, at(c.now)), c.due)
        << c.s.mode << " " << c.s.time << " last " << c.s.last_run.value_or("-") << " at " << c.now;
  }
}

TEST(Scheduler, APassQueuesDueSchedulesOnceStampsThemAndSavesBoth) {
  UtcClock utc;
  test_support::FakeClock clock(at("2025-03-14T08:30:05Z"));
  test_support::DashboardState fixture;
  dashboard::AppState& state = fixture.state;
  state.clock = &clock;
  auto daily = schedule("daily", "08:30");
  auto once = schedule("once", "08:30");
  once.id = "2";
  once.env = "qa";
  auto later = schedule("daily", "09:00");
  later.id = "3";
  state.schedules.set({daily, once, later});

  EXPECT_EQ(runs::scheduler_pass(state), 2u);
  // Loaded from disk rather than from the state, to show that the pass itself saved the queue.
  const auto queue = dashboard::load_queue(state.report_dir);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(dashboard::to_json(queue[1]).dump(),
            R"({"id":"sched_2","workflow":"w","config":null,"project":null,"env":"qa","schedule_id":"2"})");
  const auto saved = config::settings().load_schedules(state.project_dir);
  ASSERT_EQ(saved.size(), 3u);
  // The stamp is the injected clock's reading. The daily schedule stays enabled for its next day,
  // while the one made for a single run is switched off once queued; the 09:00 one is saved
  // unchanged.
  EXPECT_EQ(saved[0].last_run, "2025-03-14T08:30:05+00:00");
  EXPECT_TRUE(saved[0].enabled);
  EXPECT_FALSE(saved[1].enabled);
  EXPECT_EQ(saved[2].last_run, std::nullopt);

  // Thirty seconds on, the same minute: the guard holds.
  clock.advance(std::chrono::seconds(30));
  // The time is 08:30:35, which still matches the schedule's minute, so only the fresh last run
  // keeps the daily one out.
  EXPECT_EQ(runs::scheduler_pass(state), 0u);
  // A waiting request keeps its schedule from being queued again, also when due.
  clock.advance(std::chrono::hours(24));
  // A day later the last run no longer blocks the daily schedule, but its first request still
  // waits in the queue.
  EXPECT_EQ(runs::scheduler_pass(state), 0u);
  state.queue.set({});
  // With the queue emptied only the daily one is queued: the single run is disabled and 09:00 has
  // not come.
  EXPECT_EQ(runs::scheduler_pass(state), 1u);
}

}  // namespace
