/*
 * Runs commands and, except in run_in_terminal, gathers what they print. The executor forms append
 * each line to a Collector and, when the run itself fails, place the collected text in the error
 * as its deepest cause. run_within starts the process directly, reads its pipes on other threads
 * while polling for the exit, and kills the process group when the limit passes or a step fails;
 * stdout_within builds on it.
 */
#include "executor/capture.h"

#include <mutex>
#include <thread>

#include "common/utf8.h"
#include "executor/local_process.h"
#include "executor/read_all.h"
#include "executor/timed.h"

namespace executor {
namespace {

using Clock = std::chrono::steady_clock;

// The text the lines of one run are appended to, from any thread.
class Collector {
 public:
  // The returned function keeps a pointer to this collector, which must therefore outlive the run;
  // both capturing functions hold it on their stack until the run has returned.
  LineFn sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu_);
      if (spoiled_) return;
      try {
        text_.append(line);
      } catch (...) {
        // The exception stays inside the callback. Later lines are then ignored and take gives an
        // empty text, so a text with a gap is never handed out.
        spoiled_ = true;
      }
    };
  }
  std::string take() {
    std::lock_guard lock(mu_);
    return spoiled_ ? std::string() : std::move(text_);
  }

 private:
  std::mutex mu_;
  std::string text_;      // guarded by mu_
  bool spoiled_ = false;  // set once an append failed; guarded by mu_
};

// The error with `said` beneath everything it says so far, as its innermost cause; the
// headline, the other causes and the error's code stay.
common::Error beneath(const common::Error& error, std::string said) {
  common::Error out(std::move(said));
  const auto causes = error.causes();  // outermost first, the message last
  // Rebuilds the chain from the inside out: for headline H with causes A and B, the text is
  // wrapped in B, then A, then H, which reads from the top as H, A, B, said.
  for (auto it = causes.rbegin(); it != causes.rend(); ++it) out = std::move(out).with_context(*it);
  out = std::move(out).with_context(error.headline());
  if (!error.code_domain().empty()) out = std::move(out).with_code(error.code_domain(), error.code());
  return out;
}

common::Result<Captured> captured(common::Result<Outcome> outcome, Collector& collector) {
  if (!outcome.ok()) {
    std::string said = collector.take();
    while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
    // Output made only of line breaks is empty by now, and the error goes back unchanged.
    if (said.empty()) return std::move(outcome).error();
    return beneath(outcome.error(), std::move(said));
  }
  return Captured{*outcome, collector.take()};
}

}  // namespace

common::Result<Captured> run_capturing(const Executor& executor, const executor::TaskSpec& spec) {
  Collector collector;
  return captured(executor.run(spec, collector.sink()), collector);
}

common::Result<Captured> run_step_capturing(const RunExecutor& executor, const executor::TaskSpec& spec,
                                            const std::filesystem::path& host_dir) {
  Collector collector;
  return captured(executor.run_step(spec, host_dir, collector.sink()), collector);
}

common::Result<Finished> run_within(Command command, std::chrono::nanoseconds limit, std::chrono::milliseconds poll,
                                    StderrMode stderr_mode) {
  const bool capture_err = stderr_mode == StderrMode::kCapture;
  // Null input keeps the child from waiting for someone to type. Group 0 makes it the leader of
  // its own process group, so kill_group can reach its descendants without hitting this process.
  command.stdin_mode(Stdio::kNull)
      .stdout_mode(Stdio::kPipe)
      .stderr_mode(capture_err ? Stdio::kPipe : Stdio::kNull)
      .process_group(0);
  auto started = spawn_timed(command);
  if (!started.ok()) return std::move(started).error();
  // Unregistered on every way out.
  TimedChild timed = std::move(started).value();
  Child& child = timed.child;
  // Reading starts before the wait for the exit, because a child that fills its pipe would block
  // on writing and never finish.
  auto block = read_all_on_a_thread(child.take_stdout());
  if (!block.ok()) {
    kill_group(child);
    return std::move(block).error();
  }
  std::optional<std::future<std::string>> err_block;
  if (capture_err) {
    auto e = read_all_on_a_thread(child.take_stderr());
    if (!e.ok()) {
      kill_group(child);
      return std::move(e).error();
    }
    err_block = std::move(e).value();
  }

  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(limit);
  for (;;) {
    auto polled = child.try_wait();
    if (!polled.ok()) {
      kill_group(child);
      return std::move(polled).error();
    }
    if (polled->has_value()) {
      // A descendant may hold a pipe open after the child has exited, so the readers get only a
      // short grace, capped by the deadline plus its drain allowance. If one is still not done,
      // the exit status is kept and both outputs are given up.
      const auto until = std::min(Clock::now() + kExitGrace, deadline + kDrainPastDeadline);
      const bool out_done = block->wait_until(until) == std::future_status::ready;
      const bool err_done = !err_block || err_block->wait_until(until) == std::future_status::ready;
      if (!out_done || !err_done) {
        kill_group(child);
        return Finished{**polled, std::nullopt, std::nullopt};
      }
      Finished done{**polled, block->get(), std::nullopt};
      if (err_block) done.err = err_block->get();
      return done;
    }
    // The exit is tested before the deadline, so a child that ended during the last sleep still
    // counts as finished.
    if (Clock::now() >= deadline) {
      kill_group(child);
      return Finished{std::nullopt, std::nullopt, std::nullopt};
    }
    std::this_thread::sleep_for(poll);
  }
}

std::optional<std::string> stdout_within(Command command, std::chrono::nanoseconds limit) {
  auto finished = run_within(std::move(command), limit, kPollInterval);
  if (!finished.ok() || !finished->status || !finished->status->success() || !finished->out) {
    return std::nullopt;
  }
  return common::decode_lossy(*finished->out);
}

// No time limit applies here: the wait lasts until the child exits.
common::Result<ExitStatus> run_in_terminal(const executor::TaskSpec& spec) {
  auto child = spec.to_command().spawn();
  if (!child.ok()) return std::move(child).error();
  return child->wait();
}

}  // namespace executor
