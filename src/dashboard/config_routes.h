// The routes that list a project's test configs and the Playwright projects of one config:
// GET /api/configs and GET /api/projects/{config}. Both need a signed-in user the project
// gate lets through; only a user who may run any workflow causes a listing to start.
#pragma once

#include <memory>

#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"

namespace dashboard {

// A JSON array of the project's config file names, in the runtime adapter's order.
dashboard::CallFn<> api_configs;
// dashboard::ProjectList for the config, with "jsonReporter" for a Node project's
// Playwright config; Python projects answer the browsers.
dashboard::CallFn<> api_projects;

}  // namespace dashboard
