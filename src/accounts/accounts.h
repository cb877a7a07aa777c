// `accounts::Accounts`: the accounts of one instance as a server keeps them, a copy of the
// users list of the instance settings for the session checks, with the settings version
// it was read from, so that it is read again only once the settings changed.
//
// Every member may be called from any thread; `with` holds the list's lock for the call,
// and refresh loads the settings under that lock, so two refreshes never interleave. The
// account operations (accounts/account_changes.h) keep the list in step with the settings
// they save; they block, and take the settings write lock before the list's.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "accounts/account_changes.h"
#include "common/guarded.h"
#include "config/runner_config_file.h"
#include "config/settings_fwd.h"
#include "config/user.h"

namespace accounts {

using UserList = common::Guarded<std::vector<config::User>>;

class Accounts {
 public:
  Accounts() = default;
  explicit Accounts(std::vector<config::User> users) : users_(std::move(users)) {}

  // Runs `f` on the kept list under its lock.
  template <class F>
  decltype(auto) with(F&& f) {
    return users_.with(std::forward<F>(f));
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    return users_.with(std::forward<F>(f));
  }
  const UserList& list() const { return users_; }

  // Replaces the kept list; the next refresh reads the settings again.
  void set(std::vector<config::User> users);
  // Reads the users of the settings under `root` again unless the kept list was read at
  // their current version. The version is taken before the load, so a change while loading
  // shows next time; while there is no settings file the kept list stays as it is.
  void refresh(config::Settings& settings, const std::filesystem::path& root);
  // Whether the kept list was read at the current version of a settings file that exists.
  bool current(const config::Settings& settings, const std::filesystem::path& root) const;

  // accounts::update and accounts::remove made to the kept list: under the settings write
  // lock it is read again (a settings file that was set aside is refused), changed and
  // saved, and replaced only once the save succeeded.
  AccountResult<> update(config::Settings& settings, const std::filesystem::path& root, std::string_view name,
                         const AccountChange& change);
  AccountResult<> remove(config::Settings& settings, const std::filesystem::path& root, std::string_view name,
                         const RemovalCheck& check);

 private:
  UserList users_;
  // The settings version the list was last read at; none before the first read. Read and
  // written only under the list's lock.
  std::optional<config::RunnerConfigVersion> version_;
};

}  // namespace accounts
