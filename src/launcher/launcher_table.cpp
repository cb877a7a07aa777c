/*
 * Binds each launcher URL to its handler, to the gate that admits the caller and to the thread it
 * runs on. Every row on the I/O thread is open to anyone, which matters because the other gates
 * used here load the users from settings.json and would block that thread. Login has to be open as
 * well, since its caller has no session yet. Changes to projects ask for a superAdmin, while
 * account administration admits admins too. The literal PUT path for "clone" stands ahead of the
 * {name} row, and both handlers run the same edit.
 */
#include "launcher/launcher_table.h"

#include "launcher/clone.h"
#include "launcher/projects.h"
#include "launcher/server.h"
#include "launcher/ssh_key.h"
#include "launcher/users.h"
#include "net/ui_routes.h"

namespace launcher {
namespace {

using net::Gate;
using net::Runs;
using State = const LauncherState;
using Caller = config::User;

// Registration order. Every row runs on the blocking pool but those that answer from memory.
const LauncherRoute kRoutes[] = {
    // The web UI, status, sign-in and the own account.
    {"GET", "/", net::ui_react_shell<State, Caller>, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/static/assets/{filename}", net::ui_asset<State, Caller>, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/favicon.svg", net::ui_favicon<State, Caller>, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/favicon.ico", net::ui_favicon_probe<State, Caller>, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/api/mode", api_mode, Gate::kAnyone, Runs::kIoThread},
    {"GET", "/api/health", api_health, Gate::kAnyone, Runs::kIoThread},
    {"POST", "/api/auth/login", api_login, Gate::kAnyone},
    {"POST", "/api/auth/logout", api_logout, Gate::kAnyone},
    {"GET", "/api/auth/me", api_me, Gate::kSignedIn},
    {"POST", "/api/auth/change-password", api_change_own_password, Gate::kSignedIn},
    // Projects, cloning and the instance SSH key.
    {"GET", "/api/launcher/projects", api_projects, Gate::kSignedIn},
    {"POST", "/api/launcher/projects", api_create_project, Gate::kSuperAdmin},
    {"POST", "/api/launcher/projects/clone", api_clone_project, Gate::kSuperAdmin},
    {"PUT", "/api/launcher/projects/clone", api_update_project_clone, Gate::kSuperAdmin},
    {"GET", "/api/launcher/ssh-key", api_instance_ssh_key, Gate::kSuperAdmin},
    {"POST", "/api/launcher/ssh-key", api_generate_instance_ssh_key, Gate::kSuperAdmin},
    {"PUT", "/api/launcher/projects/{name}", api_update_project, Gate::kSuperAdmin},
    {"GET", "/api/launcher/projects-list", api_projects_list, Gate::kAdmin},
    // Accounts.
    {"GET", "/api/launcher/users", api_list_users, Gate::kAdmin},
    {"POST", "/api/launcher/users", api_create_user, Gate::kAdmin},
    {"PUT", "/api/launcher/users/{username}", api_update_user, Gate::kAdmin},
    {"DELETE", "/api/launcher/users/{username}", api_delete_user, Gate::kAdmin},
};

}  // namespace

// The span views an array with static storage, so it stays valid until the process ends; its
// length follows the array, and a new row needs no count elsewhere.
std::span<const LauncherRoute> launcher_table() { return kRoutes; }

}  // namespace launcher
