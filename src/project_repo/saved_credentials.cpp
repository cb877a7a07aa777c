/*
 * Keeps each user's HTTPS credential for the project's git remote: finds it for a pull, stores it,
 * shows its user name and removes it. Credentials live in the user list, in a map per user whose
 * key is the project. Changes go through edit_users, which takes the settings write lock, reloads
 * the list and only then takes the users mutex; lookups take the mutex alone. The password is
 * encrypted before it is stored and decrypted only in resolve_https_creds.
 */
#include "project_repo/saved_credentials.h"

#include "accounts/user_store.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/admin_gate.h"
#include "dashboard/app_state.h"
#include "dashboard/save_refusal.h"
#include "net/answer_bodies.h"
#include "net/blocking.h"
#include "project_repo/git_settings.h"
#include "secrets/secret_crypto.h"

namespace project_repo {
namespace {

// Runs `change` on a copy of the freshly reloaded user list under the settings write lock
// and the users mutex; when it reports a change, saves the copy and, once saved, puts it
// in place. Answers the save's failure.
template <class Change>
common::Result<void, config::ConfigSaveError> edit_users(dashboard::AppState& state, Change change) {
  // Taken before the reload and held past the save; with the reload outside it, a change saved by
  // another writer in between would be overwritten.
  const auto write = state.settings->config_write();
  dashboard::refresh_users(state);
  return state.users.with([&](std::vector<config::User>& users) -> common::Result<void, config::ConfigSaveError> {
    // The change is made on a copy so that a failed save leaves the list in memory as it was, in
    // step with what is stored.
    std::vector<config::User> copy = users;
    // No change counts as success, and nothing is written.
    if (!change(copy)) return {};
    auto saved = accounts::save_users_to_runner(*state.settings, state.state_root, copy);
    if (!saved.ok()) return std::move(saved).error();
    users = std::move(copy);
    return {};
  });
}

// Removes the key from the user's map; an emptied map becomes absent.
bool forget(config::User& user, const std::string& key) {
  // erase answers 0 when the key is missing; the false that follows spares a needless save.
  if (!user.git_credentials || user.git_credentials->erase(key) == 0) return false;
  if (user.git_credentials->empty()) user.git_credentials.reset();
  return true;
}

}  // namespace

std::string project_cred_key(const dashboard::AppState& state) {
  // Storing, finding and removing must build the same key. Without a current project the
  // directory's path stands in, so credentials saved under one form are not found under the other.
  return state.current_project ? *state.current_project : state.project_dir.string();
}

std::optional<::git::HttpsCreds> resolve_https_creds(dashboard::AppState& state, std::string_view caller,
                                                     bool allow_remember, const std::optional<std::string>& username,
                                                     const std::optional<std::string>& password) {
  // A typed password wins over the saved one, even when remembering is not allowed. A user name
  // typed without a password is not used: the saved name and password are taken as a pair.
  if (password && !password->empty()) return ::git::HttpsCreds{username.value_or(""), *password};
  if (!allow_remember) return std::nullopt;
  const std::string key = project_cred_key(state);
  return state.users.with([&](const std::vector<config::User>& users) -> std::optional<::git::HttpsCreds> {
    for (const auto& u : users) {
      if (u.username != caller || !u.git_credentials) continue;
      const auto found = u.git_credentials->find(key);
      if (found == u.git_credentials->end()) return std::nullopt;
      return ::git::HttpsCreds{found->second.username, secrets::decrypt_secret(*state.keys, found->second.secret)};
    }
    return std::nullopt;
  });
}

void remember_https_creds(dashboard::AppState& state, std::string_view caller,
                          const std::optional<std::string>& username, const std::string& password) {
  // The result of the save is dropped on purpose of the flow: api_git_pull has resolved the typed
  // password by then, so the pull goes on even when it could not be stored.
  const std::string key = project_cred_key(state);
  (void)edit_users(state, [&](std::vector<config::User>& users) {
    for (auto& u : users) {
      if (u.username != caller) continue;
      if (!u.git_credentials) u.git_credentials.emplace();
      (*u.git_credentials)[key] =
          config::GitCredential{username.value_or(""), secrets::encrypt_secret(*state.keys, password)};
      return true;
    }
    // The caller is no longer in the reloaded list, so there is nothing to save.
    return false;
  });
}

common::Result<void, config::ConfigSaveError> drop_project_creds(dashboard::AppState& state) {
  const std::string key = project_cred_key(state);
  return edit_users(state, [&](std::vector<config::User>& users) {
    bool removed = false;
    // forget stands on the left of || so that it runs for every user; the other way round, the
    // first removal would end the work and leave the other users' credentials in place.
    for (auto& u : users) removed = forget(u, key) || removed;
    return removed;
  });
}

net::Async<net::Response> api_git_saved_credentials(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto work = [state, &call]() -> net::Response {
    const config::User& caller = call.caller;
    auto git = stored_git(state->settings->load_velmora(state->project_dir));
    if (!git.ok()) return net::Refusal::internal(git.error().to_string()).to_response();
    // The same null answers when remembering is off and when this user has nothing saved, so a
    // credential kept from earlier is not shown while it cannot be used.
    if (!*git || !(*git)->allow_remember_credentials) return net::Response::json(200, "null");
    const std::string key = project_cred_key(*state);
    auto name = state->users.with([&](const std::vector<config::User>& users) -> std::optional<std::string> {
      for (const auto& u : users) {
        if (u.username != caller.username || !u.git_credentials) continue;
        const auto found = u.git_credentials->find(key);
        if (found != u.git_credentials->end()) return found->second.username;
        return std::nullopt;
      }
      return std::nullopt;
    });
    if (!name) return net::Response::json(200, "null");
    // Only the user name is sent; the stored secret is not even decrypted here.
    common::SortedJson body;
    body["username"] = *name;
    return dashboard::sorted_json(200, body);
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

net::Async<net::Response> api_git_forget_credentials(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto work = [state, &call]() -> net::Response {
    const config::User& caller = call.caller;
    const std::string key = project_cred_key(*state);
    // Does not ask whether remembering is allowed, so a user can remove a credential after the
    // setting was turned off. Having none to remove also answers success.
    auto saved = edit_users(*state, [&](std::vector<config::User>& users) {
      for (auto& u : users)
        if (u.username == caller.username) return forget(u, key);
      return false;
    });
    if (!saved.ok()) return dashboard::save_refusal(saved.error());
    return net::SimpleResponse{true, std::string(kCredentialsForgotten)}.to_response();
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

}  // namespace project_repo
