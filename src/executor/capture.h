// Running a command for its whole output, the usual way to run short host commands.
//
// `run_capturing` and `run_step_capturing` collect every delivered line, in delivery
// order, newlines included, into one text (both output streams together). A line whose
// append fails spoils the text: later lines are skipped and the text returned is empty.
// When the run fails (the command could not be started, or a step's container could not
// be made), what was delivered until then is the error's innermost cause, so that the
// error still says what the command or the container set-up printed.
// `run_within` and `stdout_within` run a prepared command for its standard output alone
// under a time limit. All block their caller; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "executor/executor.h"
#include "executor/local_process.h"
#include "executor/run_executor.h"

namespace executor {

struct Captured {
  Outcome outcome;
  std::string output;
};

common::Result<Captured> run_capturing(const Executor& executor, const executor::TaskSpec& spec);
common::Result<Captured> run_step_capturing(const RunExecutor& executor, const executor::TaskSpec& spec,
                                            const std::filesystem::path& host_dir);

// How a command run by `run_within` ended.
struct Finished {
  // The child's exit; none when it was still running at the limit (its group was then
  // killed).
  std::optional<ExitStatus> status;
  // Everything it wrote to standard output, as bytes; none when the output did not end
  // with it: something it started still held the output open one second after its exit
  // (never past the limit plus 250 ms), and the group was then killed.
  std::optional<std::string> out;
  // Standard error under the same rule, when it was asked for; none otherwise.
  std::optional<std::string> err;
};

// What `run_within` does with the child's standard error.
enum class StderrMode { kDiscard, kCapture };

// Runs the command with standard input on the null device, its standard output (and, with
// StderrMode::kCapture, its standard error; else the null device) read on a thread of
// its own each, leading a timed process group of its own,
// checking on it every `poll` until it exits or `limit` has passed. Fails with the
// system's error, without context, when it cannot be started or its state cannot be read
// (its group is then killed).
common::Result<Finished> run_within(Command command, std::chrono::nanoseconds limit,
                                    std::chrono::milliseconds poll = kPollInterval,
                                    StderrMode stderr_mode = StderrMode::kDiscard);

// Runs the command in the foreground, sharing this process's terminal (its three standard
// streams are inherited), and waits for it. Fails with the system's error, without
// context, when it cannot be started or waited for.
common::Result<ExitStatus> run_in_terminal(const executor::TaskSpec& spec);

// Answers the standard output of `run_within`, decoded lossily as UTF-8, when the command
// exits with code 0 within the limit and its output ended with it; nothing otherwise.
std::optional<std::string> stdout_within(Command command, std::chrono::nanoseconds limit);

}  // namespace executor
