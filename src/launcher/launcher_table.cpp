#include "launcher/launcher_table.h"

#include "launcher/clone.h"
#include "launcher/projects.h"

namespace launcher {
namespace {

// Registration order.
const LauncherRoute kRoutes[] = {
    {"GET", "/api/launcher/projects", api_projects},
    {"POST", "/api/launcher/projects", api_create_project},
    {"POST", "/api/launcher/projects/clone", api_clone_project},
    {"PUT", "/api/launcher/projects/clone", api_update_project_clone},
    {"PUT", "/api/launcher/projects/{name}", api_update_project},
    {"GET", "/api/launcher/projects-list", api_projects_list},
};

}  // namespace

std::span<const LauncherRoute> launcher_table() { return kRoutes; }

}  // namespace launcher
