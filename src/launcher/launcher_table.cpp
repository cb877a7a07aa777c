#include "launcher/launcher_table.h"

namespace launcher {
namespace {

// Registration order.
const LauncherRoute kRoutes[] = {
    {"GET", "/api/launcher/__placeholder", nullptr},
};

}  // namespace

std::span<const LauncherRoute> launcher_table() { return std::span(kRoutes).first(0); }

}  // namespace launcher
