// The operations of a test run in the terminal: make sure Node.js is there, check the
// project's dependencies, load its env files, then list the tests, open Playwright's UI
// or run the tests.
//
// They talk to the user directly: progress lines on standard output, hints on standard
// error, and the child processes they start share the terminal. Every failure is returned
// to the caller, which ends the terminal run with it; failed tests are not failures here.
// Each call blocks until its child processes have ended; meant for the start-up thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "report/flat_report.h"
#include "report/report.h"
#include "runner/env_files.h"
#include "runner/test_command.h"

namespace adapters {

using runner::EnvVars;
using runner::RunConfig;

inline constexpr std::string_view kNodeDownloadPage = "https://nodejs.org/en/download";
// The Node.js 22 apt source's setup script and the SHA-256 digest it must have before it
// is run; OMBRIX_NODE_SETUP_URL and OMBRIX_NODE_SETUP_SHA256 replace them (a mirror, or a
// newly published script).
inline constexpr std::string_view kNodeSetupUrl = "https://deb.nodesource.com/setup_22.x";
inline constexpr std::string_view kNodeSetupSha256 = "0a3b6a4f1d1c5fa2b4b0c0a9b8a0f1e2d9c3b7a6e5f4d3c2b1a09f8e7d6c5b4a";
inline constexpr std::string_view kNodeInstallFailed =
    "Could not auto-install Node.js. Please install Node.js LTS manually from";

// Nothing when "node --version" succeeds; otherwise tries Homebrew, nvm and the apt
// source in turn (their output goes to the terminal) and fails when none installs it.
// The apt source's script is downloaded, saved, checked against its digest, then run.
common::Status check_node();

// The runtime adapter's dependency problem of the project, as the error message.
common::Status ensure_setup(const std::filesystem::path& project);

// ".env" of the project's env folder, then the named environment's file over it,
// printing what was loaded. A named file that does not exist fails.
common::Result<EnvVars> load_env_files(const std::filesystem::path& project, const std::optional<std::string>& name,
                                       std::string_view pattern);

// Lists the tests without running them; succeeds whenever the list command ran.
common::Status list_tests(const RunConfig& config);

// Playwright's UI mode in the foreground until it is closed.
common::Status open_ui(const RunConfig& config);

// What a terminal run's tests reported: the tree, or for a JUnit report its flat form, so
// that a run however large is never held as a tree.
using TerminalReport = std::variant<report::Report, report::FlatReport>;
const report::Stats& stats_of(const TerminalReport& report);

// Runs the tests in the foreground and reads their report; a run that left none gives
// the placeholder report (one failed test) and a hint on standard error.
common::Result<TerminalReport> run_tests(const RunConfig& config);

}  // namespace adapters
