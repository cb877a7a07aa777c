// The run slots and the run queue of a dashboard's state: the limit holds under
// concurrent starts, the queue's cap and duplicate rules, its file, and unique ids.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "common/file_io.h"
#include "dashboard/app_state.h"
#include "storage/storage.h"
#include "support/fake_clock.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using dashboard::AppState;
using dashboard::QueuedRun;

// The fields left out here (config, project and the retry fields) stay unset. A schedule id marks
// the entry as coming from a schedule, which decides whether it counts against the queue's cap.
QueuedRun run_of(std::string id, std::optional<std::string> workflow, std::optional<std::string> env = std::nullopt,
                 std::optional<std::string> schedule = std::nullopt) {
  QueuedRun r;
  r.id = std::move(id);
  r.workflow = std::move(workflow);
  r.env = std::move(env);
  r.schedule_id = std::move(schedule);
  return r;
}

TEST(RunSlots, FiftyConcurrentStartsNeverTakeMoreThanTheLimit) {
  // Set before the state exists, so the limit is 3 whether it is read at construction or at each
  // start.
  test_support::ScopedEnv limit("OMBRIX_MAX_CONCURRENT_RUNS", "3");
  AppState state;
  constexpr int kStarts = 50;
  // Holds the fifty threads until the last one has arrived, so that their calls overlap instead of
  // running one after another.
  std::latch ready(kStarts);
  std::atomic<int> started{0}, at_capacity{0};
  std::atomic<std::size_t> peak{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kStarts; ++i) {
    threads.emplace_back([&, i] {
      ready.arrive_and_wait();
      // Each thread brings its own id and workflow, so no start can be refused as already running
      // and a refusal can only be about capacity.
      const auto answer = state.try_begin_run(run_of("r" + std::to_string(i), "w" + std::to_string(i)));
      if (answer == AppState::SlotAnswer::kStarted) ++started;
      if (answer == AppState::SlotAnswer::kAtCapacity) ++at_capacity;
      const auto now = state.active_runs.with([](const auto& runs) { return runs.size(); });
      // Raises the shared maximum without a lock. A failed exchange reloads `seen`, and the loop
      // ends once a larger value is stored: with now 2 and seen 1, if another thread stores 3
      // first, seen becomes 3 and 2 > 3 stops the loop.
      for (auto seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {
      }
    });
  }
  for (auto& t : threads) t.join();
  // No run is ended in this test, so a slot once taken stays taken: exactly 3 starts succeed and
  // the other 47 are turned away.
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(at_capacity.load(), kStarts - 3);
  EXPECT_LE(peak.load(), 3u);
  EXPECT_TRUE(state.at_capacity());
}

TEST(RunSlots, TheSameRunIsRefusedWhileItRunsAndTheGuardFreesEveryCopy) {
  test_support::ScopedEnv limit("OMBRIX_MAX_CONCURRENT_RUNS", "4");
  auto state = std::make_shared<AppState>();
  EXPECT_EQ(state->try_begin_run(run_of("a", "w", "staging")), AppState::SlotAnswer::kStarted);
  // Refused although the id is new and the limit of 4 leaves room: the same workflow and env make
  // it the same run.
  EXPECT_EQ(state->try_begin_run(run_of("b", "w", "staging")), AppState::SlotAnswer::kAlreadyRunning);
  // An unset env is different from "staging", so this is another run of the same workflow.
  EXPECT_EQ(state->try_begin_run(run_of("c", "w")), AppState::SlotAnswer::kStarted);
  // Three entries are active now, two of them with id "a". A guard that removed only the first
  // match would leave two entries behind instead of one.
  state->begin_run(run_of("a", "x"));  // registered without tests, same id
  { dashboard::SlotGuard guard(state, "a"); }
  const auto left = state->active_as_queue_entries();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].id, "c");
  EXPECT_EQ(
      dashboard::to_json(left[0]).dump(),
      R"({"id":"c","workflow":"w","config":null,"project":null,"env":null,"schedule_id":null,"status":"running","elapsed_secs":0})");
}

// The state saves its queue under report_dir, which is why the folder is set before the first
// enqueue.
TEST(RunQueue, CapAndDuplicateRulesOfUsersAndTheWebhook) {
  test_support::TempDir dir;
  AppState state;
  state.report_dir = dir.path() / "reports";
  // Schedule entries never count against the cap.
  for (int i = 0; i < 3; ++i)
    state.enqueue(run_of("s" + std::to_string(i), "w", std::nullopt, "sch" + std::to_string(i)));
  // All five are accepted although three entries already wait, so the cap of five is measured on
  // user requests alone.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(
        state.enqueue_capped(run_of("u" + std::to_string(i), "u" + std::to_string(i)), AppState::SameRun::kAllFour),
        AppState::QueueAnswer::kQueued);
  }
  EXPECT_EQ(state.enqueue_capped(run_of("x", "other"), AppState::SameRun::kAllFour), AppState::QueueAnswer::kFull);
  // Duplicates are refused before the cap is looked at.
  EXPECT_EQ(state.enqueue_capped(run_of("y", "u1"), AppState::SameRun::kAllFour), AppState::QueueAnswer::kDuplicate);
  // Workflow u2 already waits, but without a config. Comparing all four fields finds no duplicate,
  // so the full queue answers; comparing workflow and env only ignores the config and finds u2.
  QueuedRun with_config = run_of("z", "u2");
  with_config.config = "a.config.ts";
  EXPECT_EQ(state.enqueue_capped(with_config, AppState::SameRun::kAllFour), AppState::QueueAnswer::kFull);
  EXPECT_EQ(state.enqueue_capped(with_config, AppState::SameRun::kWorkflowAndEnv), AppState::QueueAnswer::kDuplicate);

  // Read back from disk without an explicit save, so the enqueue calls must have written the file.
  // It holds 3 + 5 = 8 entries in arrival order, which puts u0 at index 3 and u4 at index 7.
  const auto stored = dashboard::load_queue(state.report_dir);
  ASSERT_EQ(stored.size(), 8u);
  EXPECT_EQ(stored[3].id, "u0");
  EXPECT_EQ(stored[7].id, "u4");
}

TEST(RunQueue, TheFileIsRewrittenWholeAndAnEmptyQueueIsTwoBrackets) {
  test_support::TempDir dir;
  AppState state;
  state.report_dir = dir.path() / "reports";
  QueuedRun rerun = run_of("retry_1", "w", "qa");
  // Zero is a real value here, different from unset: it has to appear in the file and come back as
  // 0.
  rerun.retry_attempt = 0;
  rerun.retry_steps = std::vector<config::WorkflowStep>{{"pw.config.ts", "chromium", std::nullopt, std::nullopt}};
  state.enqueue(rerun);
  auto text = common::read_file(state.report_dir / "queue.json");
  ASSERT_TRUE(text.ok());
  // An unset config or project of the entry is written as null, while the two unset fields of a
  // step are left out.
  EXPECT_EQ(*text, R"([
  {
    "id": "retry_1",
    "workflow": "w",
    "config": null,
    "project": null,
    "env": "qa",
    "schedule_id": null,
    "retry_steps": [
      {
        "config": "pw.config.ts",
        "project": "chromium"
      }
    ],
    "retry_attempt": 0
  }
])");
  const auto back = dashboard::load_queue(state.report_dir);
  ASSERT_EQ(back.size(), 1u);
  EXPECT_EQ(back[0].retry_attempt, 0u);
  state.queue.set({});
  state.save_queue();
  // The new text is far shorter than the old one, so bytes left over from an overwrite in place
  // would show up here.
  EXPECT_EQ(*common::read_file(state.report_dir / "queue.json"), "[]");
  // Nothing but the file itself is left in the folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(state.report_dir), fs::directory_iterator()), 1);
}

TEST(RunQueue, AFailedSaveIsPrintedAndTheQueueKeepsTheChange) {
  test_support::TempDir dir;
  // A regular file used as a parent folder makes creating the queue folder fail for root too,
  // which permission bits would not do.
  std::ofstream(dir.path() / "plain") << "x";
  AppState state;
  state.report_dir = dir.path() / "plain" / "reports";
  testing::internal::CaptureStderr();
  state.enqueue(run_of("a", "w"));
  const std::string err = testing::internal::GetCapturedStderr();
  // Finding the prefix at position 0 means the text starts with it; the system's own reason after
  // it is left open.
  EXPECT_EQ(err.rfind("  Failed to ensure queue dir: ", 0), 0u) << err;
  EXPECT_EQ(state.queue.get().size(), 1u);
}

TEST(RunIds, IdsMadeInTheSameMillisecondStillDiffer) {
  test_support::FakeClock clock(common::time_text::TimePoint(std::chrono::milliseconds(1700000000000)));
  AppState state;
  // The state only points to the clock, so the clock is declared first and outlives it.
  state.clock = &clock;
  // The clock stands still, so the first id is its reading and the second is the last id plus one.
  // After the clock moves 5 ms it is ahead of the last id (005 against 001), and its reading is
  // used again.
  EXPECT_EQ(state.unique_millis(), 1700000000000);
  EXPECT_EQ(state.unique_millis(), 1700000000001);
  clock.advance(std::chrono::milliseconds(5));
  EXPECT_EQ(state.unique_millis(), 1700000000005);
  // Ids restored from the queue file are passed, also those dated after the clock.
  state.reserve_ids_after(
      {run_of("retry_1700000000900", "w"), run_of("20231114221321500", "w"), run_of("sched_9", "w")});
  // The largest restored id counts, not the last in the list: 1700000001500 from the date-like id
  // beats 1700000000900 from the retry, and the next id is one more.
  EXPECT_EQ(state.unique_millis(), 1700000001501);  // 2023-11-14T22:13:21.500Z is 1700000001500
}

}  // namespace
