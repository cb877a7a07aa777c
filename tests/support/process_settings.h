// The test process's settings object as a server is handed it: the one config::settings()
// answers, which the fixtures write through too.
#pragma once

#include <memory>

#include "config/settings.h"

namespace test_support {

inline std::shared_ptr<config::Settings> process_settings() {
  return std::shared_ptr<config::Settings>(std::shared_ptr<void>(), &config::settings());
}

}  // namespace test_support
