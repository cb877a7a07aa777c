// An account record of the instance settings, for tests that sign users in, and an
// instance past its first-run setup.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/user.h"

namespace test_support {

inline config::User account(std::string name, std::string role,
                            std::optional<std::vector<std::string>> projects = std::nullopt) {
  config::User u;
  u.username = std::move(name);
  u.role = std::move(role);
  u.projects = std::move(projects);
  return u;
}

// Gives the instance under `root` one superAdmin when its settings hold no account, so that
// serving it starts the dashboards rather than the first-run setup wizard.
inline void past_setup(const std::filesystem::path& root) {
  config::RunnerConfig cfg = config::settings().load_runner_config(root);
  if (!cfg.users.empty()) return;
  cfg.users = {account("owner", "superAdmin")};
  if (!config::settings().save_runner_config(root, cfg).ok())
    throw std::runtime_error("cannot write the instance settings");
}

}  // namespace test_support
