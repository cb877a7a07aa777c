#include "launcher/launcher_table.h"

#include "launcher/clone.h"
#include "launcher/projects.h"
#include "launcher/server.h"
#include "launcher/ssh_key.h"
#include "launcher/users.h"

namespace launcher {
namespace {

// Registration order.
const LauncherRoute kRoutes[] = {
    // The web UI, status, sign-in and the own account.
    {"GET", "/", serve_react_shell},
    {"GET", "/static/assets/{filename}", bundled_asset},
    {"GET", "/favicon.svg", favicon},
    {"GET", "/favicon.ico", favicon_probe},
    {"GET", "/api/mode", api_mode},
    {"GET", "/api/health", api_health},
    {"POST", "/api/auth/login", api_login},
    {"POST", "/api/auth/logout", api_logout},
    {"GET", "/api/auth/me", api_me},
    {"POST", "/api/auth/change-password", api_change_own_password},
    // Projects, cloning and the instance SSH key.
    {"GET", "/api/launcher/projects", api_projects},
    {"POST", "/api/launcher/projects", api_create_project},
    {"POST", "/api/launcher/projects/clone", api_clone_project},
    {"PUT", "/api/launcher/projects/clone", api_update_project_clone},
    {"GET", "/api/launcher/ssh-key", api_instance_ssh_key},
    {"POST", "/api/launcher/ssh-key", api_generate_instance_ssh_key},
    {"PUT", "/api/launcher/projects/{name}", api_update_project},
    {"GET", "/api/launcher/projects-list", api_projects_list},
    // Accounts.
    {"GET", "/api/launcher/users", api_list_users},
    {"POST", "/api/launcher/users", api_create_user},
    {"PUT", "/api/launcher/users/{username}", api_update_user},
    {"DELETE", "/api/launcher/users/{username}", api_delete_user},
};

}  // namespace

std::span<const LauncherRoute> launcher_table() { return kRoutes; }

}  // namespace launcher
