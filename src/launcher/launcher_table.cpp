#include "launcher/launcher_table.h"

#include "launcher/server.h"
#include "launcher/ssh_key.h"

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
    // The instance SSH key.
    {"GET", "/api/launcher/ssh-key", api_instance_ssh_key},
    {"POST", "/api/launcher/ssh-key", api_generate_instance_ssh_key},
};

}  // namespace

std::span<const LauncherRoute> launcher_table() { return kRoutes; }

}  // namespace launcher
