// An account record of the instance settings, for tests that sign users in.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/user.h"

namespace test_support {

inline auth::User account(std::string name, std::string role,
                          std::optional<std::vector<std::string>> projects = std::nullopt) {
  auth::User u;
  u.username = std::move(name);
  u.role = std::move(role);
  u.projects = std::move(projects);
  return u;
}

}  // namespace test_support
