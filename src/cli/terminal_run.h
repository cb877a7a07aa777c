// The test run in the terminal: started without --serve and without a one-shot option,
// it checks the prerequisites, loads the environment, runs (or lists, or opens the UI),
// prints the report and stores the run in the same history the dashboard shows.
//
// Runs on the start-up task; the test process shares the terminal. The run workspace is
// removed when the run ends.
#pragma once

#include <filesystem>

#include "cli/cli.h"
#include "common/error.h"
#include "config/runner_config.h"
#include "runner/env_files.h"
#include "runner/test_command.h"

namespace cli {

// The run settings of the options, the project folder, the workspace folder and the
// environment map.
runner::RunConfig build_run_config(const Cli& cli, std::filesystem::path project_dir, std::filesystem::path work_dir,
                                   runner::EnvVars env);

// The exit status of the run (0, or 1 when a test failed), or the error that ends it.
common::Result<int> run_in_terminal(const Cli& cli, const std::filesystem::path& state_root,
                                    const config::RunnerConfig& settings);

}  // namespace cli
