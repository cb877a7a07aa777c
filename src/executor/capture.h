// Running a command for its whole output, the usual way to run short host commands.
//
// `run_capturing` and `run_step_capturing` collect every delivered line, in delivery
// order, newlines included, into one text (both output streams together). A line whose
// append fails spoils the text: later lines are skipped and the text returned is empty.
// `stdout_within` runs a prepared command for its standard output alone under a time
// limit. All block their caller; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "executor/executor.h"
#include "executor/run_executor.h"

namespace executor {

struct Captured {
  Outcome outcome;
  std::string output;
};

common::Result<Captured> run_capturing(const Executor& executor, const adapters::TaskSpec& spec);
common::Result<Captured> run_step_capturing(const RunExecutor& executor, const adapters::TaskSpec& spec,
                                            const std::filesystem::path& host_dir);

// Runs the command with standard input and standard error on the null device, leading a
// timed process group of its own, and answers its standard output decoded lossily as
// UTF-8 when it exits with code 0 within the limit. Nothing when it cannot be started,
// fails, is still running at the limit (its group is then killed), or still holds its
// output open one second after its exit (never past the limit plus 250 ms; the group is
// then killed).
std::optional<std::string> stdout_within(Command command, std::chrono::nanoseconds limit);

}  // namespace executor
