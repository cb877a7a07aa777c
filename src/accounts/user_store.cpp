#include "accounts/user_store.h"

#include "common/console.h"

namespace accounts {

using config::config_write;
using config::ConfigSaveError;
using config::kRoleAdmin;
using config::kRoleSuperAdmin;
using config::load_runner_config;
using config::RunnerConfig;
using config::save_runner_config;
using config::User;

std::vector<User> load_users_from_runner(const std::filesystem::path& root) { return load_runner_config(root).users; }

common::Result<void, ConfigSaveError> save_users_to_runner(const std::filesystem::path& root,
                                                           const std::vector<User>& users) {
  RunnerConfig cfg = load_runner_config(root);
  cfg.users = users;
  return save_runner_config(root, cfg);
}

void migrate_admins_to_super_admin(const std::filesystem::path& root) {
  auto lock = config_write();
  RunnerConfig cfg = load_runner_config(root);
  for (const auto& u : cfg.users)
    if (u.role == kRoleSuperAdmin) return;
  std::string names;
  std::size_t count = 0;
  for (auto& u : cfg.users) {
    if (u.role != kRoleAdmin) continue;
    u.role = std::string(kRoleSuperAdmin);
    if (count++ > 0) names += ", ";
    names += u.username;
  }
  if (count == 0) return;
  if (!save_runner_config(root, cfg).ok()) return;
  common::out_line("  Migrated " + std::to_string(count) + " admin user(s) to superAdmin: " + names);
}

}  // namespace accounts
