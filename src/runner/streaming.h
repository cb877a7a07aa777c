// Installer-like commands whose output streams to a callback: dependency installs and the
// Playwright browser install. Both run through LocalProcess without a time limit and
// block until the command ends; `on_line` may be called from two threads at once.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "executor/executor.h"

namespace runner {

// Lines of output quoted at the end of a failure's message.
inline constexpr std::size_t kFailureTailLines = 12;
inline constexpr std::string_view kBrowserInstallFailed = "Playwright browser installation failed.";

// Runs the program with the arguments in `cwd`, forwarding every line to `on_line`. A
// command that cannot be started or waited for gives that error; one that does not exit
// with 0 gives "<program> <args> exited <code | a signal>", followed by ":" and the last
// twelve lines of its output when it printed anything but white space.
common::Status run_streaming(std::string_view program, const std::vector<std::string>& args,
                             const std::filesystem::path& cwd, const executor::LineFn& on_line);

// Prints "Installing Playwright browsers..." and runs `npx playwright install` in the
// project folder; a failing exit gives kBrowserInstallFailed.
common::Status install_browsers(const std::filesystem::path& project, const executor::LineFn& on_line);

}  // namespace runner
