// The routines every start-up mode shares: the project and report directory rules, the
// scheme of every URL start-up prints, the immediate exit of a refusal, the start-up
// port rule, the printing of an error that ends start-up, and the console rules.
//
// The directory rules read the environment anew (OMBRIX_PROJECT_DIR, OMBRIX_REPORT_DIR
// and their older names) and never consult the disk, except that the report rule may
// adopt a project's old report folder once. Meant for the start-up thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cli/cli.h"
#include "common/error.h"
#include "config/runner_config.h"

namespace cli {

// 48 and 49 of "━" (U+2501): the rules above and below a banner's title.
std::string rule48();
std::string rule49();

// Writes "  {message}\n" to standard error and ends the process at once with `code`.
[[noreturn]] void refuse(int code, std::string_view message);

// "https" when TLS is active or secure cookies are forced, else "http".
std::string display_scheme();

// --project-dir, else OMBRIX_PROJECT_DIR (an empty value counts as set), else the first
// project's path, else "."; made absolute lexically.
std::filesystem::path resolve_project_dir(const Cli& cli, const config::RunnerConfig& settings);

// --report-dir, else OMBRIX_REPORT_DIR, each made absolute; else the instance report
// folder of the first project whose path is the project directory (adopting its old
// "run-history" folder on the way); else "run-history" in the project directory.
std::filesystem::path resolve_report_dir(const Cli& cli, const std::filesystem::path& project_dir,
                                         const std::filesystem::path& state_root, const config::RunnerConfig& settings);

// The port after the legacy rule: a port of 3000 is replaced by TRV_PORT's value when
// OMBRIX_PORT is not present at all and that value is an optional "+" and 1 or more
// ASCII digits worth at most 65535. `present` tests a variable's presence, `lookup` is
// common::var; both are injectable for tests.
std::uint16_t settle_port(std::uint16_t parsed, const std::function<bool(std::string_view)>& present,
                          const std::function<std::optional<std::string>(std::string_view)>& lookup);

// "Error: {headline}" on standard error, then, when the error has causes, an empty line,
// "Caused by:" and one line per cause indented by four blanks (numbered "0: ", "1: ", ...
// when there are two or more).
std::string error_text(const common::Error& error);
void print_error(const common::Error& error);

}  // namespace cli
