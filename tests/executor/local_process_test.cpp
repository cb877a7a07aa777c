/*
 * Runs real sh scripts through LocalProcess and the capture helpers and checks the outcome, the
 * lines handed to the callback and the time taken. A spec from shell goes through run_spec, which
 * gathers the results into a Streamed, and several tests repeat over kModes because both ways of
 * reading must give the same answers. The tests of the deadline also look the process group up by
 * its id to see that nothing in it survives. Upper time bounds lie well below the scripts' long
 * sleeps, so waiting for a sleeper fails the test.
 */
#include "executor/local_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "executor/capture.h"
#include "executor/timed.h"
#include "support/process_state.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Streamed {
  // Starts as an error, so a Streamed that was never filled cannot pass for a successful run.
  common::Result<executor::Outcome> outcome = common::Error("not run");
  std::vector<std::string> lines;
  std::vector<std::thread::id> threads;
  Clock::duration took{};
};

executor::TaskSpec shell(const std::string& script, std::optional<std::chrono::nanoseconds> limit) {
  executor::TaskSpec spec("sh", std::filesystem::current_path());
  spec.add_args({"-c", script});
  spec.timeout = limit;
  return spec;
}

Streamed run_spec(const executor::TaskSpec& spec) {
  Streamed r;
  // Without a limit two reader threads may call back at once, so both vectors grow under this
  // lock; the tests read them only after run has returned.
  std::mutex mu;
  const auto start = Clock::now();
  r.outcome = executor::LocalProcess().run(spec, [&](std::string_view line) {
    std::lock_guard lock(mu);
    r.lines.emplace_back(line);
    r.threads.push_back(std::this_thread::get_id());
  });
  r.took = Clock::now() - start;
  return r;
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

bool registered(std::uint32_t id) {
  std::lock_guard lock(executor::TIMED_TASKS.mutex);
  return executor::TIMED_TASKS.ids.count(id) == 1;
}

// Both paths: without a limit (two reader threads calling back) and with one (the
// calling thread alone calls back).
const std::optional<std::chrono::nanoseconds> kModes[] = {std::nullopt, std::chrono::nanoseconds(20s)};

std::string mode_name(const std::optional<std::chrono::nanoseconds>& m) { return m ? "timed" : "plain"; }

TEST(LocalProcess, ExitCodesSignalsAndBothStreams) {
  struct Case {
    std::string script;
    std::optional<int> code;
    bool success;
    std::vector<std::string> lines;  // in any order across the two streams
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 3", 3, false, {"out\n", "err\n"}},
      {"echo fine", 0, true, {"fine\n"}},
      {"echo before; kill -9 $$", std::nullopt, false, {"before\n"}},
      {"printf 'a\\nb'", 0, true, {"a\n", "b"}},
      {"exit 255", 255, false, {}},
  };
  for (const auto& mode : kModes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(mode_name(mode) + ": " + c.script);
      const Streamed r = run_spec(shell(c.script, mode));
      ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().to_string();
      EXPECT_EQ(r.outcome->code, c.code);
      EXPECT_EQ(r.outcome->success, c.success);
      // The count and the membership checks together rule out extra and missing lines without
      // fixing an order between the two streams.
      EXPECT_EQ(r.lines.size(), c.lines.size());
      for (const auto& line : c.lines) EXPECT_TRUE(has(r.lines, line)) << line;
      if (mode) {
        for (const auto id : r.threads) EXPECT_EQ(id, std::this_thread::get_id());
      }
    }
  }
}

TEST(LocalProcess, InvalidUtf8IsDecodedLossilyAndReadingGoesOn) {
  // The child goes on writing after the bad line; a reader that gave up would make those
  // writes fail (and lose "after").
  const std::string script =
      "printf 'ok\\n\\377\\376 bad\\n'; i=0; while [ $i -lt 2000 ]; do echo filler; i=$((i+1)); done; "
      "echo after";
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    const Streamed r = run_spec(shell(script, mode));
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().to_string();
    EXPECT_TRUE(r.outcome->success);
    // The first line, the bad line, 2000 fillers and the last line make 2003.
    ASSERT_EQ(r.lines.size(), 2003u);
    EXPECT_EQ(r.lines[0], "ok\n");
    // Octal 377 and 376 are the bytes FF and FE, which UTF-8 does not allow, so each becomes its
    // own U+FFFD, written EF BF BD.
    EXPECT_EQ(r.lines[1], "\xEF\xBF\xBD\xEF\xBF\xBD bad\n");
    EXPECT_EQ(r.lines.back(), "after\n");
  }
}

TEST(LocalProcess, LinesOfOneStreamKeepTheirOrder) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    // The output is 288894 bytes, more than a Linux pipe holds by default (64 KiB), so it takes
    // several reads and a line can fall across two of them; a slip in joining the pieces shows as
    // a wrong number.
    const Streamed r = run_spec(shell("seq 1 50000", mode));
    ASSERT_TRUE(r.outcome.ok());
    ASSERT_EQ(r.lines.size(), 50000u);
    for (std::size_t i = 0; i < r.lines.size(); ++i) {
      if (r.lines[i] != std::to_string(i + 1) + "\n") {
        ADD_FAILURE() << "line " << i << " is " << r.lines[i];
        // One report is enough, since a single lost line puts every later index off by one.
        break;
      }
    }
  }
}

TEST(LocalProcess, AProgramThatCannotStartIsAnError) {
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    executor::TaskSpec spec("ombrix-no-such-program", std::filesystem::current_path());
    spec.arg("--flag");
    spec.timeout = mode;
    const Streamed r = run_spec(spec);
    ASSERT_FALSE(r.outcome.ok());
    // The error text is the joined command line followed by the system's message, the same with
    // and without a limit.
    EXPECT_EQ(r.outcome.error().to_string(),
              "Failed to run 'ombrix-no-such-program --flag': No such file or directory");
  }
}

TEST(LocalProcess, TheDeadlineKillsTheWholeGroup) {
  // The child prints its id (its group's id) and leaves a second sleeper in the group.
  const Streamed r = run_spec(shell("echo $$; sleep 10 & sleep 10; wait", std::chrono::nanoseconds(2s)));
  ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().to_string();
  // The shell waits for sleepers of 10 s, so an end between 1.9 s and 3.5 s comes from the 2 s
  // limit.
  EXPECT_GE(r.took, 1900ms);
  EXPECT_LT(r.took, 3500ms);
  EXPECT_EQ(r.outcome->code, std::nullopt);
  EXPECT_FALSE(r.outcome->success);
  ASSERT_EQ(r.lines.size(), 2u);
  EXPECT_EQ(r.lines.back(), "[ombrix] killed after 2s\n");
  // The line is the shell's $$ with its newline, at which stoi stops.
  const pid_t pgid = std::stoi(r.lines.front());
  EXPECT_TRUE(test_support::wait_group_ended(pgid));
  // Process ids are reused, so an entry left behind could later name an unrelated group.
  EXPECT_FALSE(registered(static_cast<std::uint32_t>(pgid)));
}

TEST(LocalProcess, ADescendantHoldingTheOutputDoesNotHoldTheRunPastTheGrace) {
  struct Case {
    std::chrono::nanoseconds limit;
    std::string notice;
    Clock::duration at_most;  // the exit grace, or the deadline plus 250 ms when sooner
  };
  const Case cases[] = {
      {std::chrono::nanoseconds(30s), "[ombrix] killed after 30s\n", 2500ms},
      {std::chrono::nanoseconds(300ms), "[ombrix] killed after 0.3s\n", 1200ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.notice);
    // The shell exits at once with 4, but the background sleep has inherited its output and keeps
    // it open. With a limit of 30 s the exit grace ends the run; with 0.3 s the deadline plus 250
    // ms comes first, at about 0.55 s.
    const Streamed r = run_spec(shell("echo $$; sleep 30 & echo done; exit 4", c.limit));
    ASSERT_TRUE(r.outcome.ok()) << r.outcome.error().to_string();
    EXPECT_LT(r.took, c.at_most);
    EXPECT_EQ(r.outcome->code, 4);  // the child's own exit, not the kill
    ASSERT_EQ(r.lines.size(), 3u);
    EXPECT_EQ(r.lines[1], "done\n");
    // The notice gives the configured limit, not the time that passed: it says 30s after a run of
    // less than 2.5 s.
    EXPECT_EQ(r.lines[2], c.notice);
    EXPECT_TRUE(test_support::wait_group_ended(std::stoi(r.lines[0])));
  }
}

TEST(LocalProcess, WithoutALimitTheRunWaitsForEveryWriter) {
  const Streamed r = run_spec(shell("(sleep 0.4; echo late) & echo early", std::nullopt));
  ASSERT_TRUE(r.outcome.ok());
  EXPECT_TRUE(r.outcome->success);
  // The shell is gone long before its subshell writes at 0.4 s, so a run that ended with the child
  // would be too short and lose the second line.
  EXPECT_GE(r.took, 350ms);
  EXPECT_EQ(r.lines, (std::vector<std::string>{"early\n", "late\n"}));
}

TEST(LocalProcess, KillNoticeWritesTheLimitInItsShortestForm) {
  // Trailing zeros and a bare point are dropped, so 1500 ms gives 1.5, while 1 ns keeps all nine
  // decimals and is not written with an exponent.
  const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
      {600s, "[ombrix] killed after 600s\n"},   {1500ms, "[ombrix] killed after 1.5s\n"},
      {250ms, "[ombrix] killed after 0.25s\n"}, {std::chrono::nanoseconds(1), "[ombrix] killed after 0.000000001s\n"},
      {0s, "[ombrix] killed after 0s\n"},
  };
  for (const auto& [limit, text] : cases) EXPECT_EQ(executor::kill_notice(limit), text);
}

TEST(Capture, RunCapturingJoinsBothStreams) {
  const executor::LocalProcess local;
  for (const auto& mode : kModes) {
    SCOPED_TRACE(mode_name(mode));
    auto captured = executor::run_capturing(local, shell("echo one; echo two >&2; exit 1", mode));
    ASSERT_TRUE(captured.ok());
    EXPECT_EQ(captured->outcome.code, 1);
    EXPECT_TRUE(captured->output == "one\ntwo\n" || captured->output == "two\none\n") << captured->output;
    // The last argument names a path that does not exist, and the local run succeeds all the same.
    auto step = executor::run_step_capturing(local, shell("echo step", mode), "/nonexistent");
    ASSERT_TRUE(step.ok());
    EXPECT_EQ(step->output, "step\n");
  }
}

TEST(Capture, StdoutWithinAnswersOnlyASuccessfulTimelyOutput) {
  struct Case {
    std::string script;
    std::optional<std::string> out;
    Clock::duration at_most;
  };
  const Case cases[] = {
      {"echo hello; echo noise >&2", std::string("hello\n"), 2s},
      {"echo printed; exit 1", std::nullopt, 2s},
      {"printf '\\377x'", std::string("\xEF\xBF\xBDx"), 2s},
      {"sleep 10", std::nullopt, 2500ms},               // killed at the 1 s limit
      {"sleep 30 & echo early", std::nullopt, 2500ms},  // a descendant holds the output
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    executor::Command command("sh");
    command.arg("-c").arg(c.script);
    const auto start = Clock::now();
    // In the last case the shell prints and exits with 0, yet the answer is empty, because the
    // sleeper still holds the output open when the limit passes.
    EXPECT_EQ(executor::stdout_within(command, 1s), c.out);
    EXPECT_LT(Clock::now() - start, c.at_most);
  }
  executor::Command missing("ombrix-no-such-program");
  EXPECT_EQ(executor::stdout_within(missing, 1s), std::nullopt);
}

// run_within keeps apart what stdout_within folds into one empty answer: no status means that the
// limit passed first, a status without output means that something still held the output open, and
// an error means that the program did not start.
TEST(Capture, RunWithinReportsTheExitTheOutputAndTheLimit) {
  const auto run = [](const std::string& script, std::chrono::nanoseconds limit) {
    executor::Command command("sh");
    command.arg("-c").arg(script);
    return executor::run_within(command, limit);
  };
  auto exited = run("printf 'out\\377'; echo err >&2; exit 3", 5s);
  ASSERT_TRUE(exited.ok());
  ASSERT_TRUE(exited->status.has_value());
  EXPECT_EQ(exited->status->to_string(), "exit status: 3");
  EXPECT_EQ(exited->out, std::string("out\xff"));  // bytes as written, standard error left out
  auto killed = run("kill -9 $$", 5s);
  ASSERT_TRUE(killed.ok());
  EXPECT_EQ(killed->status->to_string(), "signal: 9 (SIGKILL)");
  auto late = run("sleep 30", 300ms);
  ASSERT_TRUE(late.ok());
  EXPECT_FALSE(late->status.has_value());
  auto held = run("sleep 30 & echo early", 5s);
  ASSERT_TRUE(held.ok());
  EXPECT_EQ(held->status->to_string(), "exit status: 0");
  EXPECT_FALSE(held->out.has_value());
  EXPECT_FALSE(executor::run_within(executor::Command("ombrix-no-such-program"), 1s).ok());
}

}  // namespace
