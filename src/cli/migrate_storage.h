// --migrate-storage sqlite: imports every report folder's run folders into its SQLite
// database, then switches the instance settings to SQLite storage. The run folders stay.
//
// One label and folder per project (its instance report folder), or, without projects,
// "(default)" and --report-dir, OMBRIX_REPORT_DIR or the instance "run-history" folder.
// A folder that fails to migrate is reported and the others still go; the setting is
// switched all the same, and the command then fails naming the folders that failed.
// Runs on the start-up task alone.
#pragma once

#include <filesystem>

#include "cli/cli.h"
#include "common/error.h"
#include "config/runner_config.h"

namespace cli {

// The exit status (0, or 1 for an unsupported target or a folder that failed), or the
// error that ends start-up.
common::Result<int> migrate_storage(const Cli& cli, const std::filesystem::path& state_root,
                                    const config::RunnerConfig& settings);

}  // namespace cli
