#include "routes/dashboard_table.h"

#include "analytics/error_groups.h"
#include "analytics/run_diff.h"
#include "analytics/run_routes.h"
#include "analytics/stability.h"
#include "analytics/test_pages.h"
#include "analytics/test_stats.h"
#include "reports/report_routes.h"
#include "routes/reportportal.h"
#include "routes/runs.h"
#include "routes/schedules.h"
#include "routes/webhook.h"
#include "routes/xray.h"
#include "integrations/follow_ups.h"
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
    // Run history; the literal paths under /api/runs/ win over "{id}".
    {"GET", "/api/runs", runs::api_runs, Caller::kSignedIn},
    {"GET", "/api/runs/{id}", runs::api_run_detail, Caller::kSignedIn},
    {"GET", "/api/runs/diff", runs::api_runs_diff, Caller::kSignedIn},
    {"GET", "/api/runs/baseline", runs::api_runs_baseline, Caller::kSignedIn},
    {"GET", "/api/runs/stability", runs::api_runs_stability, Caller::kSignedIn},
    {"GET", "/api/runs/test-stats", runs::api_runs_test_stats, Caller::kSignedIn},
    {"GET", "/api/runs/errors", runs::api_runs_errors, Caller::kSignedIn},
    {"GET", "/api/runs/last-failures", runs::api_runs_last_failures, Caller::kSignedIn},
    {"GET", "/api/runs/workflows", runs::api_runs_workflows, Caller::kSignedIn},
    {"GET", "/api/runs/environments", runs::api_runs_environments, Caller::kSignedIn},
    {"GET", "/api/catalog", runs::api_catalog, Caller::kSignedIn},
    {"GET", "/api/catalog/history", runs::api_catalog_history, Caller::kSignedIn},
    {"GET", "/api/requirements", runs::api_requirements, Caller::kSignedIn},
    {"GET", "/api/dashboard-layout", runs::api_dashboard_layout, Caller::kSignedIn},
    // Report files of stored runs.
    {"GET", "/api/reports/active", reports::api_active_reports, Caller::kSignedIn},
    {"POST", "/api/reports/{id}/activate", reports::api_activate_report, Caller::kSignedIn},
    {"POST", "/api/reports/{id}/deactivate", reports::api_deactivate_report, Caller::kSignedIn},
    {"GET", "/api/reports/{id}/files/{*path}", reports::api_serve_report_file, Caller::kSignedIn},
    {"GET", "/api/reports/{id}/allure/{*path}", reports::api_serve_allure_file, Caller::kSignedIn},
    {"GET", "/api/reports/{id}/download", reports::api_download_report, Caller::kSignedIn},
    {"GET", "/api/reports/{id}/steps", reports::api_report_steps, Caller::kSignedIn},
    {"GET", "/api/reports/{id}/steps/{index}/tests", reports::api_report_step_tests, Caller::kSignedIn},
    {"GET", "/api/reports/{id}/export.csv", reports::api_export_csv, Caller::kSignedIn},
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
    // Xray administration.
    {"GET", "/api/admin/xray/config", xray::api_xray_config, Caller::kSignedIn},
    {"PUT", "/api/admin/xray/config", xray::api_xray_set_config, Caller::kSignedIn},
    {"POST", "/api/admin/xray/test", xray::api_xray_test, Caller::kSignedIn},
    {"GET", "/api/admin/xray/status", xray::api_xray_status, Caller::kSignedIn},
    {"POST", "/api/admin/xray/push/{runId}", xray::api_xray_push, Caller::kSignedIn},
    // ReportPortal administration.
    {"GET", "/api/admin/reportportal/config", reportportal::api_get_config, Caller::kSignedIn},
    {"PUT", "/api/admin/reportportal/config", reportportal::api_set_config, Caller::kSignedIn},
    {"POST", "/api/admin/reportportal/test", reportportal::api_test, Caller::kSignedIn},
    {"GET", "/api/admin/reportportal/status", reportportal::api_status, Caller::kSignedIn},
};

constexpr web::BackgroundTask kTasks[] = {
    {runs::queue_processor, "queue processor"},
    {schedules::scheduler_loop, "scheduler"},
};

}  // namespace

std::span<const web::Route> dashboard_routes() { return kRoutes; }
std::span<const web::BackgroundTask> dashboard_tasks() {
  // The integrations' follow-ups are registered once, when the first dashboard starts.
  static const bool registered = (integrations::register_follow_ups(), true);
  (void)registered;
  return kTasks;
}

}  // namespace routes
