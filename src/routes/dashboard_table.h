// The dashboard's route table: every method route of a project dashboard, one row each
// (method, path pattern, handler, who may call it). A subsystem adds its routes here as
// rows and nothing else; web::router builds the router from the table.
#pragma once

#include <span>

#include "web/router.h"

namespace routes {

std::span<const web::Route> dashboard_routes();

}  // namespace routes
