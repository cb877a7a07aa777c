#include "routes/dashboard_table.h"

#include "routes/metrics.h"
#include "routes/notify.h"
#include "routes/runs.h"
#include "routes/schedules.h"
#include "routes/webhook.h"
#include "runs/queue_processor.h"
#include "runs/scheduler.h"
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
    // Runs: start, status, queue.
    {"POST", "/api/run", runs::api_start_run, Caller::kSignedIn},
    {"GET", "/api/run/status", runs::api_run_status, Caller::kSignedIn},
    {"GET", "/api/run/queue", runs::api_run_queue, Caller::kSignedIn},
    {"POST", "/api/run/queue/clear", runs::api_clear_queue, Caller::kSignedIn},
    {"DELETE", "/api/run/queue/clear", runs::api_cancel_queued_clear, Caller::kSignedIn},
    {"DELETE", "/api/run/queue/{id}", runs::api_cancel_queued, Caller::kSignedIn},
    {"POST", "/api/webhook/workflows/{id}/run", webhook::api_webhook_run, Caller::kTokenHolder},
    // Schedules.
    {"GET", "/api/schedules", schedules::api_list_schedules, Caller::kSignedIn},
    {"POST", "/api/schedules", schedules::api_create_schedule, Caller::kSignedIn},
    {"PUT", "/api/schedules/{id}", schedules::api_update_schedule, Caller::kSignedIn},
    {"DELETE", "/api/schedules/{id}", schedules::api_delete_schedule, Caller::kSignedIn},
    // Notification settings and tests.
    {"GET", "/api/admin/notifications/config", notify::api_get_config, Caller::kSignedIn},
    {"PUT", "/api/admin/notifications/config", notify::api_set_config, Caller::kSignedIn},
    {"GET", "/api/admin/notifications/status", notify::api_status, Caller::kSignedIn},
    {"POST", "/api/admin/notifications/test", notify::api_test, Caller::kSignedIn},
    {"POST", "/api/admin/notifications/test-channel", notify::api_test_channel, Caller::kSignedIn},
    // Metrics settings and the Prometheus page.
    {"GET", "/api/admin/grafana/config", metrics::api_get_config, Caller::kSignedIn},
    {"PUT", "/api/admin/grafana/config", metrics::api_set_config, Caller::kSignedIn},
    {"POST", "/api/admin/grafana/test", metrics::api_test, Caller::kSignedIn},
    {"GET", "/metrics", metrics::api_metrics, Caller::kAnyone},
};

constexpr web::BackgroundTask kTasks[] = {
    {runs::queue_processor, "queue processor"},
    {schedules::scheduler_loop, "scheduler"},
};

}  // namespace

std::span<const web::Route> dashboard_routes() { return kRoutes; }
std::span<const web::BackgroundTask> dashboard_tasks() { return kTasks; }

}  // namespace routes
