// The dashboard's route table: every method route of a project dashboard, one row each
// (method, path pattern, handler, who may call it). A subsystem adds its routes here as
// rows and nothing else; web::router builds the router from the table. Beside it, the
// dashboard's background tasks, which web::start_server starts once per dashboard.
#pragma once

#include <span>

#include "web/dashboard_server.h"
#include "web/router.h"

namespace routes {

std::span<const web::Route> dashboard_routes();
std::span<const web::BackgroundTask> dashboard_tasks();

}  // namespace routes
