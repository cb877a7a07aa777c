/*
 * Holds the dashboard's routes and background tasks as two constant tables and starts the server
 * with them. run_dashboard hands both tables to web::start_server; after that a request is matched
 * to a row by method and path, the row's gate is checked, and its handler answers, on the blocking
 * pool where the row asks for it. Handlers reach common data through the shared AppState pointer
 * passed to them with the request and the path parameters, while the tables themselves never
 * change. The small coroutines at the top give plain UI functions the signature that a row needs.
 */
#include "routes/dashboard_table.h"

#include "admin/archive_routes.h"
#include "admin/env_routes.h"
#include "admin/maintenance_routes.h"
#include "admin/project_settings_form.h"
#include "admin/secrets_routes.h"
#include "admin/users.h"
#include "admin/workflow_dry_run.h"
#include "admin/workflows.h"
#include "analytics/error_groups.h"
#include "analytics/run_diff.h"
#include "analytics/run_routes.h"
#include "analytics/stability.h"
#include "analytics/test_pages.h"
#include "analytics/test_stats.h"
#include "gitsync/pull_job.h"
#include "gitsync/saved_credentials.h"
#include "gitsync/settings_routes.h"
#include "release/release_routes.h"
#include "reports/report_routes.h"
#include "integrations/follow_ups.h"
#include "routes/metrics.h"
#include "routes/notify.h"
#include "routes/reportportal.h"
#include "routes/runs.h"
#include "routes/schedules.h"
#include "routes/webhook.h"
#include "routes/xray.h"
#include "runs/queue_processor.h"
#include "runs/scheduler.h"
#include "signin/auth_config_routes.h"
#include "signin/auth_routes.h"
#include "signin/oidc_routes.h"
#include "web/config_routes.h"
#include "web/info_routes.h"
#include "web/static_assets.h"

namespace routes {
namespace {

using web::AppState;
using web::Gate;
using web::Runs;
using web::PathParams;
using web::Request;
using web::Response;

// Each row: method, pattern, handler, who may call it (the router checks it first) and,
// for a handler that blocks, Runs::kBlockingPool (the router runs it on the pool).

// The carried UI needs no dashboard state; these adapt its handlers to table rows.
web::Async<Response> ui_shell(std::shared_ptr<AppState>, Request, PathParams) {
  // The page is built without looking at the request, so a caller with a session and one without
  // get it the same way. Its row is open to anyone; what guards the project's data is the gate on
  // each API row, not this page.
  co_return web::dashboard();
}
// The request is taken by value, so the coroutine frame owns its target and headers for as long as
// the answer is being made. A reference parameter could outlive the caller's object, because a
// coroutine may start or resume after the call that created it has returned.
web::Async<Response> ui_asset(std::shared_ptr<AppState>, Request request, PathParams) {
  // The whole request target goes on, not the {filename} that the router captured: the unnamed
  // PathParams is ignored. The pattern in the table therefore only decides which requests arrive
  // here, and serve_bundled_asset takes the file from the target itself. A change of the
  // "/static/assets/" prefix in the row has to be matched there.
  co_return static_assets::serve_bundled_asset(request.target, request.headers);
}
// Only the headers of the request matter here, since the row's pattern is one literal path and
// leaves nothing to read from the target.
web::Async<Response> ui_favicon(std::shared_ptr<AppState>, Request request, PathParams) {
  co_return static_assets::serve_favicon(request.headers);
}
// Answers "/favicon.ico", a separate row from "/favicon.svg" with its own function. It needs
// neither state nor request, but the parameters must stay: a table row stores a plain function
// pointer, and the signature has to match the other handlers exactly.
web::Async<Response> ui_favicon_probe(std::shared_ptr<AppState>, Request, PathParams) {
  co_return static_assets::favicon_probe();
}

// A row with four members leaves the fifth at its default: the router then does not move the
// handler to the pool, and blocking work has to be moved by the handler itself, as the schedule
// handlers do. The gate belongs to the row, not to the path, so one path can differ by method: GET
// "/api/schedules" needs a signed-in user, POST an executor. DELETE "/api/run/queue/clear" also
// fits "/api/run/queue/{id}" and relies on the literal segment winning. Routes called before a
// session exists, such as login and the OIDC start and callback, must stay at Gate::kAnyone.
constexpr web::Route kRoutes[] = {
    // UI shell, assets and information.
    {"GET", "/", ui_shell, Gate::kAnyone},
    {"GET", "/api/mode", web::api_mode, Gate::kAnyone},
    {"GET", "/api/health", web::api_health, Gate::kAnyone},
    {"GET", "/api/capabilities", web::api_capabilities, Gate::kSignedIn},
    {"GET", "/api/environment", web::api_environment, Gate::kSignedIn},
    // Test configs and the Playwright projects of one config.
    {"GET", "/api/configs", routes::runs::api_configs, Gate::kSignedIn},
    {"GET", "/api/projects/{config}", routes::runs::api_projects, Gate::kSignedIn},
    {"GET", "/static/assets/{filename}", ui_asset, Gate::kAnyone},
    {"GET", "/favicon.svg", ui_favicon, Gate::kAnyone},
    {"GET", "/favicon.ico", ui_favicon_probe, Gate::kAnyone},
    // Git sync (superAdmin and admin).
    {"GET", "/api/admin/git/config", git::api_git_config, Gate::kAdmin},
    {"PUT", "/api/admin/git/config", git::api_git_set_config, Gate::kAdmin},
    {"POST", "/api/admin/git/test", git::api_git_test, Gate::kAdmin},
    {"POST", "/api/admin/git/generate-ssh", git::api_git_generate_ssh, Gate::kAdmin},
    {"GET", "/api/admin/git/saved-credentials", git::api_git_saved_credentials, Gate::kAdmin},
    {"DELETE", "/api/admin/git/saved-credentials", git::api_git_forget_credentials, Gate::kAdmin},
    {"POST", "/api/admin/git/pull", git::api_git_pull, Gate::kAdmin},
    {"GET", "/api/admin/git/status", git::api_git_status, Gate::kAdmin},
    // Runs: start, status, queue.
    {"POST", "/api/run", runs::api_start_run, Gate::kExecutor},
    {"GET", "/api/run/status", runs::api_run_status, Gate::kSignedIn},
    {"GET", "/api/run/queue", runs::api_run_queue, Gate::kSignedIn},
    {"POST", "/api/run/queue/clear", runs::api_clear_queue, Gate::kExecutor},
    {"DELETE", "/api/run/queue/clear", runs::api_cancel_queued_clear, Gate::kExecutor},
    {"DELETE", "/api/run/queue/{id}", runs::api_cancel_queued, Gate::kExecutor},
    {"POST", "/api/webhook/workflows/{id}/run", webhook::api_webhook_run, Gate::kTokenHolder},
    // Schedules.
    {"GET", "/api/schedules", schedules::api_list_schedules, Gate::kSignedIn},
    {"POST", "/api/schedules", schedules::api_create_schedule, Gate::kExecutor},
    {"PUT", "/api/schedules/{id}", schedules::api_update_schedule, Gate::kExecutor},
    {"DELETE", "/api/schedules/{id}", schedules::api_delete_schedule, Gate::kExecutor},
    // Accounts.
    {"GET", "/api/admin/users", admin::api_list_users, Gate::kAdmin},
    {"POST", "/api/admin/users", admin::api_create_user, Gate::kAdmin},
    {"PUT", "/api/admin/users/{username}", admin::api_update_user, Gate::kAdmin},
    {"DELETE", "/api/admin/users/{username}", admin::api_delete_user, Gate::kAdmin},
    // Workflows and their webhook tokens.
    {"GET", "/api/workflows", admin::api_workflows, Gate::kSignedIn},
    {"GET", "/api/admin/workflows", admin::api_admin_list_workflows, Gate::kAdmin},
    {"POST", "/api/admin/workflows", admin::api_admin_create_workflow, Gate::kAdmin},
    {"PUT", "/api/admin/workflows/{id}", admin::api_admin_update_workflow, Gate::kAdmin},
    {"DELETE", "/api/admin/workflows/{id}", admin::api_admin_delete_workflow, Gate::kAdmin},
    {"POST", "/api/admin/workflows/{id}/webhook", admin::api_admin_generate_webhook, Gate::kAdmin},
    {"DELETE", "/api/admin/workflows/{id}/webhook", admin::api_admin_revoke_webhook, Gate::kAdmin},
    // Project settings, env files and archive maintenance.
    {"GET", "/api/admin/project-settings", admin::api_get_project_settings, Gate::kAdmin},
    {"POST", "/api/admin/project-settings", admin::api_set_project_settings, Gate::kAdmin},
    {"GET", "/api/admin/projects-list", admin::api_projects_list, Gate::kAdmin},
    {"GET", "/api/envfiles", env::api_envfiles, Gate::kSignedIn},
    {"GET", "/api/envfiles/{name}", env::api_envfile_read, Gate::kExecutor},
    {"POST", "/api/envfiles", env::api_envfile_create, Gate::kExecutor},
    {"PUT", "/api/envfiles/{name}", env::api_envfile_write, Gate::kExecutor},
    {"DELETE", "/api/envfiles/{name}", env::api_envfile_delete, Gate::kExecutor},
    {"GET", "/api/admin/archive", admin::api_archive_info, Gate::kAdmin},
    {"POST", "/api/admin/archive/clean", admin::api_archive_clean, Gate::kAdmin},
    // Sign-in: password, single sign-on and the sign-in settings.
    {"POST", "/api/auth/login", auth::api_login, Gate::kAnyone},
    {"POST", "/api/auth/logout", auth::api_logout, Gate::kAnyone},
    {"GET", "/api/auth/me", auth::api_me, Gate::kSignedIn},
    {"POST", "/api/auth/change-password", auth::api_change_password, Gate::kSignedIn},
    {"GET", "/api/auth/methods", oidc::api_auth_methods, Gate::kAnyone},
    {"GET", "/api/auth/oidc/start", oidc::api_oidc_start, Gate::kAnyone},
    {"GET", "/api/auth/oidc/callback", oidc::api_oidc_callback, Gate::kAnyone},
    {"GET", "/api/auth/oidc/logout", oidc::api_oidc_logout, Gate::kAnyone},
    {"GET", "/api/admin/auth-config", auth_config::api_get_auth_config, Gate::kSuperAdmin},
    {"PUT", "/api/admin/auth-config", auth_config::api_set_auth_config, Gate::kSuperAdmin},
    {"POST", "/api/admin/auth-config/test", auth_config::api_test_auth_config, Gate::kSuperAdmin},
    // Run history; the literal paths under /api/runs/ win over "{id}".
    {"GET", "/api/runs", runs::api_runs, Gate::kSignedIn},
    {"GET", "/api/runs/{id}", runs::api_run_detail, Gate::kSignedIn},
    {"GET", "/api/runs/diff", runs::api_runs_diff, Gate::kSignedIn},
    {"GET", "/api/runs/baseline", runs::api_runs_baseline, Gate::kSignedIn},
    {"GET", "/api/runs/stability", runs::api_runs_stability, Gate::kSignedIn},
    {"GET", "/api/runs/test-stats", runs::api_runs_test_stats, Gate::kSignedIn},
    {"GET", "/api/runs/errors", runs::api_runs_errors, Gate::kSignedIn},
    {"GET", "/api/runs/last-failures", runs::api_runs_last_failures, Gate::kSignedIn},
    {"GET", "/api/runs/workflows", runs::api_runs_workflows, Gate::kSignedIn, Runs::kBlockingPool},
    {"GET", "/api/runs/environments", runs::api_runs_environments, Gate::kSignedIn, Runs::kBlockingPool},
    {"GET", "/api/catalog", runs::api_catalog, Gate::kSignedIn},
    {"GET", "/api/catalog/history", runs::api_catalog_history, Gate::kSignedIn},
    {"GET", "/api/requirements", runs::api_requirements, Gate::kSignedIn},
    {"GET", "/api/dashboard-layout", runs::api_dashboard_layout, Gate::kSignedIn, Runs::kBlockingPool},
    // Report files of stored runs. A report's own web app manifest is fetched without a
    // session: the file routes' handler gates every other file itself.
    {"GET", "/api/reports/active", reports::api_active_reports, Gate::kSignedIn, Runs::kBlockingPool},
    {"POST", "/api/reports/{id}/activate", reports::api_activate_report, Gate::kSignedIn, Runs::kBlockingPool},
    {"POST", "/api/reports/{id}/deactivate", reports::api_deactivate_report, Gate::kSignedIn, Runs::kBlockingPool},
    {"GET", "/api/reports/{id}/files/{*path}", reports::api_serve_report_file, Gate::kAnyone, Runs::kBlockingPool},
    {"GET", "/api/reports/{id}/allure/{*path}", reports::api_serve_allure_file, Gate::kAnyone, Runs::kBlockingPool},
    {"GET", "/api/reports/{id}/download", reports::api_download_report, Gate::kSignedIn, Runs::kBlockingPool},
    {"GET", "/api/reports/{id}/steps", reports::api_report_steps, Gate::kSignedIn, Runs::kBlockingPool},
    {"GET", "/api/reports/{id}/steps/{index}/tests", reports::api_report_step_tests, Gate::kSignedIn, Runs::kBlockingPool},
    {"GET", "/api/reports/{id}/export.csv", reports::api_export_csv, Gate::kSignedIn, Runs::kBlockingPool},
    // Releases, sign-off and evidence packs.
    {"GET", "/api/releases", releases::api_list_releases, Gate::kSignedIn},
    {"POST", "/api/releases", releases::api_create_release, Gate::kExecutor},
    {"GET", "/api/releases/{id}", releases::api_release, Gate::kSignedIn},
    {"PUT", "/api/releases/{id}/runs", releases::api_set_release_runs, Gate::kExecutor},
    {"POST", "/api/releases/{id}/sign", releases::api_sign_release, Gate::kSignedIn},
    {"POST", "/api/releases/{id}/reject", releases::api_reject_release, Gate::kSignedIn},
    {"GET", "/api/releases/{id}/verify", releases::api_verify_release, Gate::kSignedIn},
    {"GET", "/api/audit/verify", releases::api_verify_audit, Gate::kSignedIn},
    {"GET", "/api/releases/{id}/pack.zip", releases::api_release_pack, Gate::kSignedIn},
    {"GET", "/api/releases/{id}/report.html", releases::api_release_report, Gate::kSignedIn},
    // Secret sources, the Vault test and field listing, the workflow secrets dry run.
    {"GET", "/api/secrets/config", secrets::api_get_config, Gate::kSuperAdmin},
    {"PUT", "/api/secrets/config", secrets::api_set_config, Gate::kSuperAdmin},
    {"POST", "/api/secrets/test", secrets::api_test, Gate::kSuperAdmin},
    {"GET", "/api/vault/fields", secrets::api_fields, Gate::kExecutor},
    {"POST", "/api/workflows/{id}/resolve", secrets::api_resolve_workflow, Gate::kExecutor},
    // Restart, installers and dependency status.
    {"POST", "/api/admin/restart", admin::api_restart, Gate::kSuperAdmin},
    {"POST", "/api/admin/reinstall-browsers", admin::api_reinstall_browsers, Gate::kAdmin},
    {"POST", "/api/admin/install-dependencies", admin::api_install_dependencies, Gate::kAdmin},
    {"GET", "/api/admin/install/status", admin::api_install_status, Gate::kAdmin},
    {"GET", "/api/dependencies", admin::api_dependency_status, Gate::kSignedIn},
    // Notification settings and tests.
    {"GET", "/api/admin/notifications/config", notify::api_get_config, Gate::kAdmin},
    {"PUT", "/api/admin/notifications/config", notify::api_set_config, Gate::kAdmin},
    {"GET", "/api/admin/notifications/status", notify::api_status, Gate::kAdmin},
    {"POST", "/api/admin/notifications/test", notify::api_test, Gate::kAdmin},
    {"POST", "/api/admin/notifications/test-channel", notify::api_test_channel, Gate::kAdmin},
    // Metrics settings and the Prometheus page.
    {"GET", "/api/admin/grafana/config", metrics::api_get_config, Gate::kSuperAdmin},
    {"PUT", "/api/admin/grafana/config", metrics::api_set_config, Gate::kSuperAdmin},
    {"POST", "/api/admin/grafana/test", metrics::api_test, Gate::kSuperAdmin},
    {"GET", "/metrics", metrics::api_metrics, Gate::kAnyone},
    // Xray administration.
    {"GET", "/api/admin/xray/config", xray::api_xray_config, Gate::kAdmin},
    {"PUT", "/api/admin/xray/config", xray::api_xray_set_config, Gate::kAdmin},
    {"POST", "/api/admin/xray/test", xray::api_xray_test, Gate::kAdmin},
    {"GET", "/api/admin/xray/status", xray::api_xray_status, Gate::kAdmin},
    {"POST", "/api/admin/xray/push/{runId}", xray::api_xray_push, Gate::kAdmin},
    // ReportPortal administration.
    {"GET", "/api/admin/reportportal/config", reportportal::api_get_config, Gate::kAdmin},
    {"PUT", "/api/admin/reportportal/config", reportportal::api_set_config, Gate::kAdmin},
    {"POST", "/api/admin/reportportal/test", reportportal::api_test, Gate::kAdmin},
    {"GET", "/api/admin/reportportal/status", reportportal::api_status, Gate::kAdmin},
};

// Each entry pairs a task's function with a readable name for it. The scheduler works on the same
// schedule list that the "/api/schedules" routes edit, so a change made through a route needs no
// restart to reach it. A new task needs only an entry here: the span returned by dashboard_tasks
// takes its length from the array.
constexpr web::BackgroundTask kTasks[] = {
    {runs::queue_processor, "queue processor"},
    {schedules::scheduler_loop, "scheduler"},
};

}  // namespace

// The span points into an array with static storage, so it stays valid for the whole run of the
// program and nobody has to free or copy it. Its length comes from the array type, which means an
// added row is served without a count to update. The rows are const, so a caller cannot change a
// gate at run time.
std::span<const web::Route> dashboard_routes() { return kRoutes; }
// Works like dashboard_routes: a view of static data, good to keep for as long as the tasks run.
// The functions in it are shared by all callers; what differs between dashboards is the state the
// server gives them.
std::span<const web::BackgroundTask> dashboard_tasks() { return kTasks; }

// The parameters are taken by value because this is a coroutine: the paths and options live in its
// frame until it finishes, whatever the caller does with its own copies. A caller without a
// launcher passes an empty optional for launcher_port, which goes on unchanged. Nothing is checked
// here, neither the directories nor the port, so any refusal comes from start_server.
web::Async<common::Status> run_dashboard(std::filesystem::path project_dir, std::filesystem::path report_dir,
                                         std::filesystem::path state_root, std::uint16_t port,
                                         std::optional<std::uint16_t> launcher_port, web::ServeOptions options) {
  // Mind the order of the ports: start_server takes launcher_port before port, the reverse of this
  // function's own parameters. The three paths are moved, so they must not be read after this
  // call. The two tables are passed as spans without a copy, which is sound because their arrays
  // outlive any server.
  auto served = co_await web::start_server(std::move(project_dir), std::move(report_dir), std::move(state_root),
                                           launcher_port, port, dashboard_routes(), dashboard_tasks(), options);
  // The outcome is passed on as it is, success or failure. Nothing is logged or retried at this
  // level, so the caller has to look at the returned status to learn that the dashboard did not
  // start.
  co_return served;
}

}  // namespace routes
