/*
 * Declares which HTTP routes and background loops make up the dashboard, and starts the server
 * with them. The two constant tables are handed out as spans; run_dashboard passes them to
 * dashboard::start_server together with the directories, ports, settings and secret sources. Apart
 * from the small adapter for the UI page, no request is handled here: each row points to a handler
 * declared by one of the included feature headers. Adding an endpoint therefore takes a handler
 * and a row, and the row alone states who may call it and on which kind of thread it runs.
 */
#include "app/dashboard_table.h"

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
#include "dashboard/app_state.h"
#include "dashboard/config_routes.h"
#include "dashboard/info_routes.h"
#include "integrations/follow_ups.h"
#include "integrations/rp_exporter.h"
#include "integrations/xray_exporter.h"
#include "metrics/metrics_routes.h"
#include "net/blocking.h"
#include "net/refusal.h"
#include "net/static_assets.h"
#include "net/ui_routes.h"
#include "notify/notify_routes.h"
#include "project_repo/pull_job.h"
#include "project_repo/saved_credentials.h"
#include "project_repo/settings_routes.h"
#include "release/release_routes.h"
#include "report_files/report_routes.h"
#include "runs/queue_processor.h"
#include "runs/run_routes.h"
#include "runs/schedule_routes.h"
#include "runs/scheduler.h"
#include "runs/webhook_routes.h"
#include "signin/auth_config_routes.h"
#include "signin/auth_routes.h"
#include "signin/oidc_routes.h"

namespace app {
namespace {

using dashboard::AppState;
using dashboard::Gate;
using dashboard::PathParams;
using dashboard::Runs;
using net::Request;
using net::Response;
using XrayRoutes = integrations::ExporterRoutes<integrations::XrayExporter>;
using ReportPortalRoutes = integrations::ExporterRoutes<integrations::ReportPortalExporter>;

// Each row: method, pattern, handler (its parameter names the row's body codec), who may
// call it, and where it runs: on the blocking pool, gate included, unless it answers from
// memory (Runs::kIoThread). The router reads the body, then runs the gate, then the handler.

// The carried UI needs no dashboard state; this adapts the dashboard's page to a table row.
net::Async<Response> ui_shell(dashboard::Call<>) { co_return net::dashboard(); }

// Each row names its gate explicitly, so access can be read off the table. Method and path
// together make a route: GET /api/envfiles asks for a signed-in user, while POST on the same path
// asks for an executor. A row that leaves out the last field runs on the blocking pool. Give
// Runs::kIoThread only to handlers that do not wait for disk or network, since a wait there holds
// up other requests on that thread; a handler that starts to read storage must lose the mark. The
// run list passes analytics::run_list_from_memory there instead of a fixed choice.
const dashboard::Route kRoutes[] = {
    // UI shell, assets and information.
    {"GET", "/", ui_shell, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/api/mode", dashboard::api_mode, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/api/health", dashboard::api_health, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/api/capabilities", dashboard::api_capabilities, Gate::kSignedIn, Runs::kIoThread},
    {"GET", "/api/environment", dashboard::api_environment, Gate::kSignedIn},
    // Test configs and the Playwright projects of one config.
    {"GET", "/api/configs", dashboard::api_configs, Gate::kSignedIn},
    {"GET", "/api/projects/{config}", dashboard::api_projects, Gate::kSignedIn},
    {"GET", "/static/assets/{filename}", net::ui_asset<AppState, config::User>, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/favicon.svg", net::ui_favicon<AppState, config::User>, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/favicon.ico", net::ui_favicon_probe<AppState, config::User>, Gate::kAnyone, Runs::kIoThread},
    // Git sync (superAdmin and admin).
    {"GET", "/api/admin/git/config", project_repo::api_git_config, Gate::kAdmin},
    {"PUT", "/api/admin/git/config", project_repo::api_git_set_config, Gate::kAdmin},
    {"POST", "/api/admin/git/test", project_repo::api_git_test, Gate::kAdmin},
    {"POST", "/api/admin/git/generate-ssh", project_repo::api_git_generate_ssh, Gate::kAdmin},
    {"GET", "/api/admin/git/saved-credentials", project_repo::api_git_saved_credentials, Gate::kAdmin},
    {"DELETE", "/api/admin/git/saved-credentials", project_repo::api_git_forget_credentials, Gate::kAdmin},
    {"POST", "/api/admin/git/pull", project_repo::api_git_pull, Gate::kAdmin},
    {"GET", "/api/admin/git/status", project_repo::api_git_status, Gate::kAdmin},
    // Runs: start, status, queue.
    {"POST", "/api/run", runs::api_start_run, Gate::kExecutor},
    {"GET", "/api/run/status", runs::api_run_status, Gate::kSignedIn, Runs::kIoThread},
    {"GET", "/api/run/queue", runs::api_run_queue, Gate::kSignedIn},
    {"POST", "/api/run/queue/clear", runs::api_clear_queue, Gate::kExecutor},
    {"DELETE", "/api/run/queue/clear", runs::api_cancel_queued_clear, Gate::kExecutor},
    {"DELETE", "/api/run/queue/{id}", runs::api_cancel_queued, Gate::kExecutor},
    {"POST", "/api/webhook/workflows/{id}/run", runs::api_webhook_run, Gate::kTokenHolder},
    // Schedules.
    {"GET", "/api/schedules", runs::api_list_schedules, Gate::kSignedIn, Runs::kIoThread},
    {"POST", "/api/schedules", runs::api_create_schedule, Gate::kExecutor},
    {"PUT", "/api/schedules/{id}", runs::api_update_schedule, Gate::kExecutor},
    {"DELETE", "/api/schedules/{id}", runs::api_delete_schedule, Gate::kExecutor},
    // Accounts.
    {"GET", "/api/admin/users", admin::api_list_users, Gate::kAdmin},
    {"POST", "/api/admin/users", admin::api_create_user, Gate::kAdmin},
    {"PUT", "/api/admin/users/{username}", admin::api_update_user, Gate::kAdmin},
    {"DELETE", "/api/admin/users/{username}", admin::api_delete_user, Gate::kAdmin},
    // Workflows and their webhook tokens.
    {"GET", "/api/workflows", admin::api_workflows, Gate::kSignedIn, Runs::kIoThread},
    {"GET", "/api/admin/workflows", admin::api_admin_list_workflows, Gate::kAdmin},
    {"POST", "/api/admin/workflows", admin::api_admin_create_workflow, Gate::kAdmin},
    {"PUT", "/api/admin/workflows/{id}", admin::api_admin_update_workflow, Gate::kAdmin},
    {"DELETE", "/api/admin/workflows/{id}", admin::api_admin_delete_workflow, Gate::kAdmin},
    {"POST", "/api/admin/workflows/{id}/webhook", admin::api_admin_generate_webhook, Gate::kAdmin},
    {"DELETE", "/api/admin/workflows/{id}/webhook", admin::api_admin_revoke_webhook, Gate::kAdmin},
    // Project settings, env files and archive maintenance.
    {"GET", "/api/admin/project-settings", admin::api_get_project_settings, Gate::kAdmin, Runs::kIoThread},
    {"POST", "/api/admin/project-settings", admin::api_set_project_settings, Gate::kAdmin},
    {"GET", "/api/admin/projects-list", admin::api_projects_list, Gate::kAdmin},
    {"GET", "/api/envfiles", admin::api_envfiles, Gate::kSignedIn},
    {"GET", "/api/envfiles/{name}", admin::api_envfile_read, Gate::kExecutor},
    {"POST", "/api/envfiles", admin::api_envfile_create, Gate::kExecutor},
    {"PUT", "/api/envfiles/{name}", admin::api_envfile_write, Gate::kExecutor},
    {"DELETE", "/api/envfiles/{name}", admin::api_envfile_delete, Gate::kExecutor},
    {"GET", "/api/admin/archive", admin::api_archive_info, Gate::kAdmin},
    {"POST", "/api/admin/archive/clean", admin::api_archive_clean, Gate::kAdmin},
    // Sign-in: password, single sign-on and the sign-in settings.
    {"POST", "/api/auth/login", signin::api_login, Gate::kAnyone},
    {"POST", "/api/auth/logout", signin::api_logout, Gate::kAnyone},
    {"GET", "/api/auth/me", signin::api_me, Gate::kSignedIn, Runs::kIoThread},
    {"POST", "/api/auth/change-password", signin::api_change_password, Gate::kSignedIn},
    {"GET", "/api/auth/methods", signin::api_auth_methods, Gate::kAnyone},
    {"GET", "/api/auth/oidc/start", signin::api_oidc_start, Gate::kAnyone},
    {"GET", "/api/auth/oidc/callback", signin::api_oidc_callback, Gate::kAnyone},
    {"GET", "/api/auth/oidc/logout", signin::api_oidc_logout, Gate::kAnyone},
    {"GET", "/api/admin/auth-config", signin::api_get_auth_config, Gate::kSuperAdmin},
    {"PUT", "/api/admin/auth-config", signin::api_set_auth_config, Gate::kSuperAdmin},
    {"POST", "/api/admin/auth-config/test", signin::api_test_auth_config, Gate::kSuperAdmin},
    // Run history; the literal paths under /api/runs/ win over "{id}".
    {"GET", "/api/runs", analytics::api_runs, Gate::kSignedIn, analytics::run_list_from_memory},
    {"GET", "/api/runs/{id}", analytics::api_run_detail, Gate::kSignedIn},
    {"GET", "/api/runs/diff", analytics::api_runs_diff, Gate::kSignedIn},
    {"GET", "/api/runs/baseline", analytics::api_runs_baseline, Gate::kSignedIn},
    {"GET", "/api/runs/stability", analytics::api_runs_stability, Gate::kSignedIn},
    {"GET", "/api/runs/test-stats", analytics::api_runs_test_stats, Gate::kSignedIn},
    {"GET", "/api/runs/errors", analytics::api_runs_errors, Gate::kSignedIn},
    {"GET", "/api/runs/last-failures", analytics::api_runs_last_failures, Gate::kSignedIn},
    {"GET", "/api/runs/workflows", analytics::api_runs_workflows, Gate::kSignedIn},
    {"GET", "/api/runs/environments", analytics::api_runs_environments, Gate::kSignedIn},
    {"GET", "/api/catalog", analytics::api_catalog, Gate::kSignedIn},
    {"GET", "/api/catalog/history", analytics::api_catalog_history, Gate::kSignedIn},
    {"GET", "/api/requirements", analytics::api_requirements, Gate::kSignedIn},
    {"GET", "/api/dashboard-layout", analytics::api_dashboard_layout, Gate::kSignedIn, Runs::kIoThread},
    // Report files of stored runs. A report's own web app manifest is fetched without a
    // session: the file routes' handler gates every other file itself.
    {"GET", "/api/reports/active", report_files::api_active_reports, Gate::kSignedIn},
    {"POST", "/api/reports/{id}/activate", report_files::api_activate_report, Gate::kSignedIn},
    {"POST", "/api/reports/{id}/deactivate", report_files::api_deactivate_report, Gate::kSignedIn},
    {"GET", "/api/reports/{id}/files/{*path}", report_files::api_serve_report_file, Gate::kAnyone},
    {"GET", "/api/reports/{id}/allure/{*path}", report_files::api_serve_allure_file, Gate::kAnyone},
    {"GET", "/api/reports/{id}/download", report_files::api_download_report, Gate::kSignedIn},
    {"GET", "/api/reports/{id}/steps", report_files::api_report_steps, Gate::kSignedIn},
    {"GET", "/api/reports/{id}/steps/{index}/tests", report_files::api_report_step_tests, Gate::kSignedIn},
    {"GET", "/api/reports/{id}/export.csv", report_files::api_export_csv, Gate::kSignedIn},
    // Releases, sign-off and evidence packs.
    {"GET", "/api/releases", release::api_list_releases, Gate::kSignedIn},
    {"POST", "/api/releases", release::api_create_release, Gate::kExecutor},
    {"GET", "/api/releases/{id}", release::api_release, Gate::kSignedIn},
    {"PUT", "/api/releases/{id}/runs", release::api_set_release_runs, Gate::kExecutor},
    {"POST", "/api/releases/{id}/sign", release::api_sign_release, Gate::kSignedIn},
    {"POST", "/api/releases/{id}/reject", release::api_reject_release, Gate::kSignedIn},
    {"GET", "/api/releases/{id}/verify", release::api_verify_release, Gate::kSignedIn},
    {"GET", "/api/audit/verify", release::api_verify_audit, Gate::kSignedIn},
    {"GET", "/api/releases/{id}/pack.zip", release::api_release_pack, Gate::kSignedIn},
    {"GET", "/api/releases/{id}/report.html", release::api_release_report, Gate::kSignedIn},
    // Secret sources, the Vault test and field listing, the workflow secrets dry run.
    {"GET", "/api/secrets/config", admin::api_get_config, Gate::kSuperAdmin},
    {"PUT", "/api/secrets/config", admin::api_set_config, Gate::kSuperAdmin},
    {"POST", "/api/secrets/test", admin::api_test, Gate::kSuperAdmin},
    {"GET", "/api/vault/fields", admin::api_fields, Gate::kExecutor},
    {"POST", "/api/workflows/{id}/resolve", admin::api_resolve_workflow, Gate::kExecutor},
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
    {"GET", "/api/admin/xray/config", XrayRoutes::get_config, Gate::kAdmin},
    {"PUT", "/api/admin/xray/config", XrayRoutes::set_config, Gate::kAdmin},
    {"POST", "/api/admin/xray/test", XrayRoutes::test, Gate::kAdmin},
    {"GET", "/api/admin/xray/status", XrayRoutes::status, Gate::kAdmin},
    {"POST", "/api/admin/xray/push/{runId}", integrations::XrayExporter::api_push, Gate::kAdmin},
    // ReportPortal administration.
    {"GET", "/api/admin/reportportal/config", ReportPortalRoutes::get_config, Gate::kAdmin},
    {"PUT", "/api/admin/reportportal/config", ReportPortalRoutes::set_config, Gate::kAdmin},
    {"POST", "/api/admin/reportportal/test", ReportPortalRoutes::test, Gate::kAdmin},
    {"GET", "/api/admin/reportportal/status", ReportPortalRoutes::status, Gate::kAdmin},
};

// The loops that work beside the requests, each with a readable name. They are only listed here;
// start_server receives them along with the routes. A new loop needs a row in this table, or
// nothing in this file passes it on.
constexpr dashboard::BackgroundTask kTasks[] = {
    {runs::queue_processor, "queue processor"},
    {runs::scheduler_loop, "scheduler"},
};

}  // namespace

// The span refers to the table itself, which has static storage and lives as long as the process,
// so it can be kept without copying. Its length comes from the array, and a new row needs no count
// to be adjusted. The table is private to this source, so other code reaches it through this
// function.
std::span<const dashboard::Route> dashboard_routes() { return kRoutes; }
// Like the routes, a view of a static table: cheap to call repeatedly, and valid for the whole
// life of the process.
std::span<const dashboard::BackgroundTask> dashboard_tasks() { return kTasks; }

// The parameters are taken by value because this is a coroutine: they live in its frame, whereas
// references could dangle if the caller's objects ended while it is suspended. The shared pointers
// keep the Vault reads, keys and settings alive in the same way, and the keys are handed over as
// read-only. The launcher's port is optional, while the dashboard's own port must be given.
net::Async<common::Status> run_dashboard(std::filesystem::path project_dir, std::filesystem::path report_dir,
                                         std::filesystem::path state_root, std::uint16_t port,
                                         std::optional<std::uint16_t> launcher_port,
                                         std::shared_ptr<secrets::VaultReads> vault_reads,
                                         std::shared_ptr<const secrets::Keys> keys,
                                         std::shared_ptr<config::Settings> settings, net::ServeOptions options) {
  // The order of arguments differs from this function's own: the launcher's port comes before the
  // dashboard's port here and after it above. The first three are all paths, so exchanging two of
  // them would compile and mix up the project, report and state folders. The moved parameters are
  // given up by this call and must not be read after it; the ports and `options` are copied.
  // Control comes back here only when start_server has finished.
  auto served = co_await dashboard::start_server(std::move(project_dir), std::move(report_dir), std::move(state_root),
                                                 launcher_port, port, dashboard_routes(), dashboard_tasks(),
                                                 std::move(vault_reads), std::move(keys), std::move(settings), options);
  // The outcome is passed on as it came, so deciding what to do about a failure is left to the
  // caller.
  co_return served;
}

}  // namespace app
