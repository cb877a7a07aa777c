// The choosers of a run's executor: one docker container per run when container mode is
// configured for the project, local processes otherwise.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "container/container_executor.h"
#include "executor/run_executor.h"

namespace container {

using executor::RunExecutor;

// Receives the lines about executor set-up (an image build, the fallback to local
// processes), each without its newline.
using SetupLog = std::function<void(const std::string&)>;

// The executor of one workflow run or single test run: the container executor when
// container mode is configured for the project, else an owned LocalProcess. `out_dir` is
// the run's output folder on this machine.
common::Result<std::unique_ptr<RunExecutor>> for_run(const std::filesystem::path& project_dir,
                                                     const std::filesystem::path& out_dir, const SetupLog& log);

// Looks a variable up; none when it is unset or not valid text.
using VarLookup = std::function<std::optional<std::string>(const std::string&)>;

// The same choice as for_run, reading the container settings through `vars` instead of
// the server's own environment (the after-pull steps of git sync). Without `build`, a
// project image is built or reused as for_run does it.
common::Result<std::unique_ptr<RunExecutor>> for_run_with(const std::filesystem::path& project_dir,
                                                          const std::filesystem::path& out_dir, const SetupLog& log,
                                                          const VarLookup& vars);
common::Result<std::unique_ptr<RunExecutor>> for_run_with(const std::filesystem::path& project_dir,
                                                          const std::filesystem::path& out_dir, const SetupLog& log,
                                                          const VarLookup& vars, const container::BuildFn& build);

// The executor of a project listing, with `limit` on the in-container commands; none when
// the container set-up cannot list projects (the caller lists nothing then). Container
// settings come from the server's environment; only an image that already exists for
// the project's version is used, nothing is built, and set-up lines are dropped.
common::Result<std::optional<std::unique_ptr<RunExecutor>>> for_listing(const std::filesystem::path& project_dir,
                                                                        const std::filesystem::path& work_dir,
                                                                        std::chrono::seconds limit);

}  // namespace container
