#include "routes/dashboard_table.h"

#include "admin/archive_routes.h"
#include "admin/env_routes.h"
#include "admin/maintenance_routes.h"
#include "admin/project_settings_form.h"
#include "admin/secrets_routes.h"
#include "admin/users.h"
#include "admin/workflow_dry_run.h"
#include "admin/workflows.h"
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
    // Accounts.
    {"GET", "/api/admin/users", admin::api_list_users, Caller::kSignedIn},
    {"POST", "/api/admin/users", admin::api_create_user, Caller::kSignedIn},
    {"PUT", "/api/admin/users/{username}", admin::api_update_user, Caller::kSignedIn},
    {"DELETE", "/api/admin/users/{username}", admin::api_delete_user, Caller::kSignedIn},
    // Workflows and their webhook tokens.
    {"GET", "/api/workflows", admin::api_workflows, Caller::kSignedIn},
    {"GET", "/api/admin/workflows", admin::api_admin_list_workflows, Caller::kSignedIn},
    {"POST", "/api/admin/workflows", admin::api_admin_create_workflow, Caller::kSignedIn},
    {"PUT", "/api/admin/workflows/{id}", admin::api_admin_update_workflow, Caller::kSignedIn},
    {"DELETE", "/api/admin/workflows/{id}", admin::api_admin_delete_workflow, Caller::kSignedIn},
    {"POST", "/api/admin/workflows/{id}/webhook", admin::api_admin_generate_webhook, Caller::kSignedIn},
    {"DELETE", "/api/admin/workflows/{id}/webhook", admin::api_admin_revoke_webhook, Caller::kSignedIn},
    // Project settings, env files and archive maintenance.
    {"GET", "/api/admin/project-settings", admin::api_get_project_settings, Caller::kSignedIn},
    {"POST", "/api/admin/project-settings", admin::api_set_project_settings, Caller::kSignedIn},
    {"GET", "/api/admin/projects-list", admin::api_projects_list, Caller::kSignedIn},
    {"GET", "/api/envfiles", env::api_envfiles, Caller::kSignedIn},
    {"GET", "/api/envfiles/{name}", env::api_envfile_read, Caller::kSignedIn},
    {"POST", "/api/envfiles", env::api_envfile_create, Caller::kSignedIn},
    {"PUT", "/api/envfiles/{name}", env::api_envfile_write, Caller::kSignedIn},
    {"DELETE", "/api/envfiles/{name}", env::api_envfile_delete, Caller::kSignedIn},
    {"GET", "/api/admin/archive", admin::api_archive_info, Caller::kSignedIn},
    {"POST", "/api/admin/archive/clean", admin::api_archive_clean, Caller::kSignedIn},
    // Secret sources, the Vault test and field listing, the workflow secrets dry run.
    {"GET", "/api/secrets/config", secrets::api_get_config, Caller::kSignedIn},
    {"PUT", "/api/secrets/config", secrets::api_set_config, Caller::kSignedIn},
    {"POST", "/api/secrets/test", secrets::api_test, Caller::kSignedIn},
    {"GET", "/api/vault/fields", secrets::api_fields, Caller::kSignedIn},
    {"POST", "/api/workflows/{id}/resolve", secrets::api_resolve_workflow, Caller::kSignedIn},
    // Restart, installers and dependency status.
    {"POST", "/api/admin/restart", admin::api_restart, Caller::kSignedIn},
    {"POST", "/api/admin/reinstall-browsers", admin::api_reinstall_browsers, Caller::kSignedIn},
    {"POST", "/api/admin/install-dependencies", admin::api_install_dependencies, Caller::kSignedIn},
    {"GET", "/api/admin/install/status", admin::api_install_status, Caller::kSignedIn},
    {"GET", "/api/dependencies", admin::api_dependency_status, Caller::kSignedIn},
};

}  // namespace

std::span<const web::Route> dashboard_routes() { return kRoutes; }

}  // namespace routes
