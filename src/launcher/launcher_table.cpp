#include "launcher/launcher_table.h"

#include "launcher/users.h"

namespace launcher {
namespace {

// Registration order.
const LauncherRoute kRoutes[] = {
    {"GET", "/api/launcher/users", api_list_users},
    {"POST", "/api/launcher/users", api_create_user},
    {"PUT", "/api/launcher/users/{username}", api_update_user},
    {"DELETE", "/api/launcher/users/{username}", api_delete_user},
};

}  // namespace

std::span<const LauncherRoute> launcher_table() { return kRoutes; }

}  // namespace launcher
