// Executor: starts one process on this machine for a TaskSpec and streams its output
// line by line; and Outcome, the end of one command.
//
// The line callback receives one line at a time, with its trailing newline (the last line
// of a stream may lack one). Output that is not valid UTF-8 arrives decoded lossily
// (U+FFFD for each ill-formed sequence). Implementations may call the callback from two
// threads at once (one per output stream), so it must be thread-safe; a line whose
// delivery throws is dropped and reading goes on.
//
// `LocalProcess` (executor/local_process.h) is the one implementation.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "executor/process.h"
#include "executor/task_spec.h"

namespace executor {

using LineFn = std::function<void(std::string_view line)>;

// The end of one command: `code` is present when the process exited and absent when a
// signal ended it; `success` is true exactly when it exited with code 0.
struct Outcome {
  std::optional<int> code;
  bool success = false;

  static Outcome of(const ExitStatus& status) { return Outcome{status.code(), status.success()}; }
  bool operator==(const Outcome&) const = default;
};

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs the spec to its end. A program that cannot be started fails with
  // "Failed to run '<display>'", a failed wait with "Failed to wait for '<display>'", each
  // with the operating system's error as cause. A non-zero exit or a kill is an Outcome.
  virtual common::Result<Outcome> run(const executor::TaskSpec& spec, const LineFn& on_line) const = 0;
};

}  // namespace executor
