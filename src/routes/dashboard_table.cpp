#include "routes/dashboard_table.h"

#include "analytics/error_groups.h"
#include "analytics/run_diff.h"
#include "analytics/run_routes.h"
#include "analytics/stability.h"
#include "analytics/test_stats.h"
#include "web/info_routes.h"
#include "web/static_assets.h"

namespace routes {
namespace {

using web::AppState;
using web::Caller;
using web::PathParams;
using web::Request;
using web::Response;

// The carried UI needs no dashboard state; these adapt its handlers to table rows.
web::Async<Response> ui_shell(std::shared_ptr<AppState>, Request, PathParams) {
  co_return web::dashboard();
}
web::Async<Response> ui_asset(std::shared_ptr<AppState>, Request request, PathParams) {
  co_return static_assets::serve_bundled_asset(request.target, request.headers);
}
web::Async<Response> ui_favicon(std::shared_ptr<AppState>, Request request, PathParams) {
  co_return static_assets::serve_favicon(request.headers);
}
web::Async<Response> ui_favicon_probe(std::shared_ptr<AppState>, Request, PathParams) {
  co_return static_assets::favicon_probe();
}

constexpr web::Route kRoutes[] = {
    // UI shell, assets and information.
    {"GET", "/", ui_shell, Caller::kAnyone},
    {"GET", "/api/mode", web::api_mode, Caller::kAnyone},
    {"GET", "/api/health", web::api_health, Caller::kAnyone},
    {"GET", "/api/capabilities", web::api_capabilities, Caller::kSignedIn},
    {"GET", "/api/environment", web::api_environment, Caller::kSignedIn},
    {"GET", "/static/assets/{filename}", ui_asset, Caller::kAnyone},
    {"GET", "/favicon.svg", ui_favicon, Caller::kAnyone},
    {"GET", "/favicon.ico", ui_favicon_probe, Caller::kAnyone},
    // Run history; the literal paths under /api/runs/ win over "{id}".
    {"GET", "/api/runs", runs::api_runs, Caller::kSignedIn},
    {"GET", "/api/runs/{id}", runs::api_run_detail, Caller::kSignedIn},
    {"GET", "/api/runs/diff", runs::api_runs_diff, Caller::kSignedIn},
    {"GET", "/api/runs/baseline", runs::api_runs_baseline, Caller::kSignedIn},
    {"GET", "/api/runs/stability", runs::api_runs_stability, Caller::kSignedIn},
    {"GET", "/api/runs/test-stats", runs::api_runs_test_stats, Caller::kSignedIn},
    {"GET", "/api/runs/errors", runs::api_runs_errors, Caller::kSignedIn},
};

}  // namespace

std::span<const web::Route> dashboard_routes() { return kRoutes; }

}  // namespace routes
