// RunExecutor: the executor chosen once for a workflow run (or a project listing) and
// used for every step of it. `LocalProcess` runs each step as a local child; the
// container executor runs each step inside one docker container per run.
//
// The caller owns the executor for the whole run and calls `dispose` exactly once after
// the last step, also when a step failed. Every operation takes the executor by const
// reference; implementations keep whatever state they need safe for that.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "executor/executor.h"

namespace executor {

class RunExecutor {
 public:
  virtual ~RunExecutor() = default;

  // The code version of the project image the run uses; none for local runs.
  virtual std::optional<std::string> code_version() const = 0;
  // The pre-run script command already baked into that image; none for local runs.
  virtual std::optional<std::vector<std::string>> baked_pre_script() const = 0;
  // Runs one step. `host_dir` is the folder on this machine that the step's results must
  // reach (a local run writes there directly). Same errors and callback rules as
  // Executor::run.
  virtual common::Result<Outcome> run_step(const executor::TaskSpec& spec, const std::filesystem::path& host_dir,
                                           const LineFn& on_line) const = 0;
  // Releases what the run holds (its container); a local run holds nothing.
  virtual void dispose() const = 0;
};

}  // namespace executor
