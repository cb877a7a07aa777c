// The launcher's one route table: method, pattern and handler of every launcher route, in
// registration order. launcher::router serves these rows with the launcher's fallbacks and
// layers around them.
#pragma once

#include <span>
#include <string_view>

#include "launcher/launcher_state.h"

namespace launcher {

struct LauncherRoute {
  std::string_view method;
  std::string_view pattern;
  LauncherHandler handler;
};

std::span<const LauncherRoute> launcher_table();

}  // namespace launcher
