#include "routes/dashboard_table.h"

#include "release/release_routes.h"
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
    // Releases, sign-off and evidence packs.
    {"GET", "/api/releases", releases::api_list_releases, Caller::kSignedIn},
    {"POST", "/api/releases", releases::api_create_release, Caller::kSignedIn},
    {"GET", "/api/releases/{id}", releases::api_release, Caller::kSignedIn},
    {"PUT", "/api/releases/{id}/runs", releases::api_set_release_runs, Caller::kSignedIn},
    {"POST", "/api/releases/{id}/sign", releases::api_sign_release, Caller::kSignedIn},
    {"POST", "/api/releases/{id}/reject", releases::api_reject_release, Caller::kSignedIn},
    {"GET", "/api/releases/{id}/verify", releases::api_verify_release, Caller::kSignedIn},
    {"GET", "/api/audit/verify", releases::api_verify_audit, Caller::kSignedIn},
    {"GET", "/api/releases/{id}/pack.zip", releases::api_release_pack, Caller::kSignedIn},
    {"GET", "/api/releases/{id}/report.html", releases::api_release_report, Caller::kSignedIn},
};

}  // namespace

std::span<const web::Route> dashboard_routes() { return kRoutes; }

}  // namespace routes
