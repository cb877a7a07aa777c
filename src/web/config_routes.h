// The routes that list a project's test configs and the Playwright projects of one config:
// GET /api/configs and GET /api/projects/{config}. Both need a signed-in user the project
// gate lets through; only a user who may run any workflow causes a listing to start.
#pragma once

#include <memory>

#include "web/app_state.h"
#include "web/async.h"
#include "web/http_types.h"
#include "web/router.h"

namespace routes::runs {

// A JSON array of the project's config file names, in the runtime adapter's order.
web::Async<web::Response> api_configs(std::shared_ptr<web::AppState> state, web::Request request,
                                      web::PathParams params);
// config_projects::ProjectList for the config, with "jsonReporter" for a Node project's
// Playwright config; Python projects answer the browsers.
web::Async<web::Response> api_projects(std::shared_ptr<web::AppState> state, web::Request request,
                                       web::PathParams params);

}  // namespace routes::runs
