// Running a project's pre-run script, or the Playwright cache clear, before a step or
// after a git pull. The line is first resolved by the pre-run script rules
// (adapters/pre_script.h), never by a shell, and then run through the run's executor like
// a test step (so in container mode it runs inside the run's container), in the project
// folder, with its output streamed to `on_line` (which may be called from two threads).
//
// Every failure comes back as an error whose message is ready to show, naming the label:
// "<label> blocked: <reason>" (nothing started), "Failed to run <label in lower case>
// '<program>'" over the executor's error, or "<label> failed with exit code <code | a
// signal>". Blocks until the script has ended.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "executor/run_executor.h"

namespace adapters {

inline constexpr std::string_view kPreScriptLabel = "Pre-script";
inline constexpr std::string_view kClearCacheLabel = "Clear cache";
inline constexpr std::string_view kClearCacheLine = "npx playwright clear-cache";

// `config` is handed to the rules, which add it to an npx tool's arguments when the line
// names no config itself. The runtime comes from the project's settings.
common::Status run_pre_script(const std::filesystem::path& project, const std::filesystem::path& step_dir,
                              std::string_view script, const std::optional<std::string>& config,
                              const executor::RunExecutor& executor, const executor::LineFn& on_line,
                              std::string_view label);

}  // namespace adapters
