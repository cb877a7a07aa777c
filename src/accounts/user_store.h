// The users list of the instance settings: load, save, and the start-up promotion of
// administrators. The list is changed only by a read-modify-write of the instance settings
// under config::Settings::config_write(); save_users_to_runner takes no lock itself.
#pragma once

#include <filesystem>
#include <vector>

#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/user.h"

namespace accounts {

using config::ConfigSaveError;
using config::User;

// The users of the instance settings (empty when the document is missing or unreadable).
std::vector<User> load_users_from_runner(config::Settings& settings, const std::filesystem::path& root);
// Loads the settings, replaces "users" with a copy of the list and saves. The caller holds
// the settings' config_write() from reading the users it edits until this returns.
common::Result<void, ConfigSaveError> save_users_to_runner(config::Settings& settings,
                                                           const std::filesystem::path& root,
                                                           const std::vector<User>& users);
// At start-up: when no account is a superAdmin, every admin becomes one, and the line
// "  Migrated N admin user(s) to superAdmin: a, b" goes to standard output. A failed save
// is swallowed (the next start tries again). Takes the settings write lock itself; must
// not be called while holding it.
void migrate_admins_to_super_admin(config::Settings& settings, const std::filesystem::path& root);

}  // namespace accounts
