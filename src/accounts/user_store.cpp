/*
 * Rewrites the users section by loading the whole settings document, changing it and saving it
 * again, so the other sections are kept. Two writers that overlapped would lose one change, hence
 * the settings write lock around each load and save.
 */
#include "accounts/user_store.h"

#include "common/console.h"
#include "config/settings.h"

namespace accounts {

using config::ConfigSaveError;
using config::kRoleAdmin;
using config::kRoleSuperAdmin;
using config::RunnerConfig;
using config::User;

std::vector<User> load_users_from_runner(config::Settings& settings, const std::filesystem::path& root) {
  return settings.load_runner_config(root).users;
}

common::Result<void, ConfigSaveError> save_users_to_runner(config::Settings& settings,
                                                           const std::filesystem::path& root,
                                                           const std::vector<User>& users) {
  RunnerConfig cfg = settings.load_runner_config(root);
  cfg.users = users;
  return settings.save_runner_config(root, cfg);
}

void migrate_admins_to_super_admin(config::Settings& settings, const std::filesystem::path& root) {
  auto lock = settings.config_write();
  RunnerConfig cfg = settings.load_runner_config(root);
  // A single super admin ends the migration, so after a successful save later starts change
  // nothing.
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
  // The message is printed only after the save succeeded, so it never reports a promotion that was
  // not stored.
  if (!settings.save_runner_config(root, cfg).ok()) return;
  common::out_line("  Migrated " + std::to_string(count) + " admin user(s) to superAdmin: " + names);
}

}  // namespace accounts
