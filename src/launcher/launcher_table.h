// The launcher's one route table: method, pattern, handler and gate of every launcher
// route (net::RouteRow), in registration order. launcher::router serves these rows with the
// launcher's gate (launcher_gate), its fallbacks and layers around them.
#pragma once

#include <span>
#include <string_view>

#include "launcher/launcher_state.h"

namespace launcher {

std::span<const LauncherRoute> launcher_table();

}  // namespace launcher
