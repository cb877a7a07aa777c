/*
 * Keeps a user list in memory with the version of the settings it was loaded from, so that an
 * unchanged file is not read again.
 */
#include "accounts/accounts.h"

#include "config/settings.h"

namespace accounts {

void Accounts::set(std::vector<config::User> users) {
  users_.with([&](std::vector<config::User>& list) {
    list = std::move(users);
    // A list set directly belongs to no file version, so `current` answers false until a refresh
    // loads one.
    version_.reset();
  });
}

void Accounts::refresh(config::Settings& settings, const std::filesystem::path& root) {
  // Taken before the load: a write in between costs one more reload later, not a stale list.
  const auto version = settings.runner_config_version(root);
  users_.with([&](std::vector<config::User>& list) {
    if (version.stamp && version_ == version) return;
    auto loaded = settings.load_runner_config(root);
    if (config::runner_config_exists(root)) {
      list = std::move(loaded.users);
      version_ = version;
    }
  });
}

bool Accounts::current(const config::Settings& settings, const std::filesystem::path& root) const {
  const auto version = settings.runner_config_version(root);
  return users_.with([&](const std::vector<config::User>&) { return version.stamp && version_ == version; });
}

}  // namespace accounts
