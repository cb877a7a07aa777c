// Maintenance of the dashboard: the restart of the server, the background installers of
// the project's browsers and test dependencies with their shared progress record
// (net::InstallState, one per dashboard server), and whether the project's test tooling
// is present.
//
// The restart replaces the process image (admin/self_exec.h) and so ends every dashboard
// of the process; it is for superAdmin alone. At most one installation, of either kind,
// runs per dashboard: the look at the status and the setting of "running" happen under
// one hold of the record's lock. An installer runs on the blocking pool, holds the
// dashboard's state until it has set the final status, and reaches no HTTP answer: its
// failure shows only in the record.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "executor/executor.h"
#include "net/async.h"
#include "net/http_types.h"

namespace admin {

inline constexpr std::string_view kRestarting = "Restarting in 1 second...";
inline constexpr std::string_view kNoExecutablePath = "Failed to get current executable path";
inline constexpr std::string_view kRestartFailed = "Failed to restart: {}";
inline constexpr std::string_view kInstallRunning = "An installation is already in progress.";
inline constexpr std::string_view kBrowsersStarted = "Browser installation started.";
inline constexpr std::string_view kDependenciesStarted = "Dependency installation started ({}).";
// The record's end state when the blocking pool would not take the installer.
inline constexpr std::string_view kInstallerNotRun = "The installer could not be run.";

// One installer: the project folder and the sink of its output pieces.
using Installer = std::function<common::Status(const std::filesystem::path& project, const executor::LineFn& sink)>;

// Starts `installer` as the dashboard's installation of `kind` unless one is running, and
// answers the start ({"success": true, "message": started}) or the refusal.
net::Response start_install(const std::shared_ptr<dashboard::AppState>& state, std::string kind, Installer installer,
                            std::string started);

dashboard::CallFn<> api_restart;
dashboard::CallFn<> api_reinstall_browsers;
dashboard::CallFn<> api_install_dependencies;
dashboard::CallFn<> api_install_status;
dashboard::CallFn<> api_dependency_status;

}  // namespace admin
