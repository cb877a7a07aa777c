// The dashboard's route table: every method route of a project dashboard, one row each
// (method, path pattern, handler, who may call it). A subsystem adds its routes here as
// rows and nothing else; dashboard::router builds the router from the table. Beside it, the
// dashboard's background tasks, which dashboard::start_server starts once per dashboard, and
// run_dashboard, the one call that serves a project dashboard with both (start-up and the
// launcher's project creation start dashboards through it).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>

#include "common/error.h"
#include "net/async.h"
#include "net/http_server.h"

#include "dashboard/dashboard_server.h"
#include "dashboard/router.h"

namespace app {

std::span<const dashboard::Route> dashboard_routes();
std::span<const dashboard::BackgroundTask> dashboard_tasks();

// Serves the project's dashboard with the table and the tasks above until serving ends;
// completes early only when the dashboard cannot start (see dashboard::start_server).
net::Async<common::Status> run_dashboard(std::filesystem::path project_dir, std::filesystem::path report_dir,
                                         std::filesystem::path state_root, std::uint16_t port,
                                         std::optional<std::uint16_t> launcher_port,
                                         std::shared_ptr<secrets::VaultReads> vault_reads,
                                         std::shared_ptr<const secrets::Keys> keys,
                                         std::shared_ptr<config::Settings> settings, net::ServeOptions options);

}  // namespace app
