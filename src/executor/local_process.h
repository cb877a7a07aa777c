// LocalProcess: runs every command as a child of this process. Stateless; any number of
// threads may run commands through one LocalProcess at once, and `run` blocks its caller
// until the command is done, so callers run it on the blocking pool or a thread of their
// own.
//
// Every child leads a process group of its own, registered (executor/timed.h) until `run`
// returns, so that the group is killed at shutdown and when the server is killed
// (executor/child_groups.h).
//
// Without a time limit standard output is read on the calling thread and standard error
// on a second thread, each delivering to the callback directly (so the callback runs on
// two threads at once), and `run` returns once both streams have ended and the child has
// been waited for.
//
// With a time limit two reader threads feed one queue, and the callback runs on the
// calling thread only, in queue order. At the deadline the group is killed, the waiting
// lines are delivered and then the notice "[ombrix] killed after <limit>s"; the Outcome
// then has no code. When the child exits but
// something it started still holds its output open, the output is awaited for a grace of
// one second after the exit (never past the deadline plus 250 ms); then the group is
// killed and the notice delivered, and the Outcome is the child's own exit.
#pragma once

#include <chrono>
#include <string>

#include "executor/executor.h"
#include "executor/run_executor.h"

namespace executor {

// How long the output of a timed child that has exited is awaited before its group is
// killed, and the bound past the deadline that this wait never passes.
inline constexpr std::chrono::milliseconds kExitGrace{1000};
inline constexpr std::chrono::milliseconds kDrainPastDeadline{250};
// The timed path's check of the child's state and deadline.
inline constexpr std::chrono::milliseconds kPollInterval{25};

class LocalProcess final : public Executor, public RunExecutor {
 public:
  common::Result<Outcome> run(const executor::TaskSpec& spec, const LineFn& on_line) const override;

  std::optional<std::string> code_version() const override { return std::nullopt; }
  std::optional<std::vector<std::string>> baked_pre_script() const override { return std::nullopt; }
  // Runs the spec with `run`; the results are written to `host_dir` directly.
  common::Result<Outcome> run_step(const executor::TaskSpec& spec, const std::filesystem::path& host_dir,
                                   const LineFn& on_line) const override;
  void dispose() const override {}
};

// "[ombrix] killed after 2s\n": the limit in seconds in the shortest decimal form that
// reads back to the same value (600, 1.5, 0.25), never in exponent form.
std::string kill_notice(std::chrono::nanoseconds limit);

// The contexts of a failed start and a failed wait.
std::string run_failure(const executor::TaskSpec& spec);
std::string wait_failure(const executor::TaskSpec& spec);

}  // namespace executor
