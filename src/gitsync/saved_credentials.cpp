/*
 * Keeps HTTPS git logins per user and project inside the user list, with the password encrypted. A
 * login is stored under project_cred_key, so saving, finding and removing must all use that key.
 * Changes go through edit_users, which saves the list to disk before the one in memory is
 * replaced. The pull and test routes read logins through resolve_https_creds, while the two routes
 * here show the caller's saved username and remove the caller's own entry.
 */
#include "gitsync/saved_credentials.h"

#include "config/user_store.h"
#include "config/velmora_file.h"
#include "gitsync/git_settings.h"
#include "secrets/secret_crypto.h"
#include "web/access.h"
#include "web/answer_bodies.h"
#include "web/blocking.h"

namespace routes::git {
namespace {

// Runs `change` on a copy of the freshly reloaded user list under the settings write lock
// and the users mutex; when it reports a change, saves the copy and, once saved, puts it
// in place. Answers the save's failure.
template <class Change>
common::Result<void, auth::ConfigSaveError> edit_users(web::AppState& state, Change change) {
  // Held until the function returns, so reload, change and save form one step for those who take
  // this lock. Without the reload, a save could write an older list over newer entries.
  const auto write = auth::config_write();
  web::refresh_users(state);
  return state.users.with([&](std::vector<auth::User>& users) -> common::Result<void, auth::ConfigSaveError> {
    // A failed save returns before the assignment below, so memory goes on matching what was last
    // saved.
    std::vector<auth::User> copy = users;
    if (!change(copy)) return {};
    auto saved = auth::save_users_to_runner(state.state_root, copy);
    if (!saved.ok()) return std::move(saved).error();
    users = std::move(copy);
    return {};
  });
}

// Removes the key from the user's map; an emptied map becomes absent.
bool forget(auth::User& user, const std::string& key) {
  // erase gives 0 when the key is not there; the false answer then spares edit_users a save.
  if (!user.git_credentials || user.git_credentials->erase(key) == 0) return false;
  if (user.git_credentials->empty()) user.git_credentials.reset();
  return true;
}

}  // namespace

// The project's name when there is one, otherwise its folder path. Logins saved under one form are
// not found under the other.
std::string project_cred_key(const web::AppState& state) {
  return state.current_project ? *state.current_project : state.project_dir.string();
}

std::optional<::git::HttpsCreds> resolve_https_creds(web::AppState& state, std::string_view caller,
                                                     bool allow_remember,
                                                     const std::optional<std::string>& username,
                                                     const std::optional<std::string>& password) {
  // A typed password is used even when remembering is off, and it does not need a username:
  // without one the name is empty. An empty password counts as not typed and leads on to the saved
  // login.
  if (password && !password->empty()) return ::git::HttpsCreds{username.value_or(""), *password};
  if (!allow_remember) return std::nullopt;
  const std::string key = project_cred_key(state);
  return state.users.with([&](const std::vector<auth::User>& users) -> std::optional<::git::HttpsCreds> {
    for (const auto& u : users) {
      if (u.username != caller || !u.git_credentials) continue;
      const auto found = u.git_credentials->find(key);
      // The caller's entry was found but holds nothing for this project, so there is no use in
      // looking at further users.
      if (found == u.git_credentials->end()) return std::nullopt;
      return ::git::HttpsCreds{found->second.username, auth::decrypt_secret(found->second.secret)};
    }
    return std::nullopt;
  });
}

// Overwrites an earlier login for the same project. The save's outcome is not passed on, so the
// pull that asked for this goes ahead either way. A caller who is not in the list changes nothing.
void remember_https_creds(web::AppState& state, std::string_view caller,
                          const std::optional<std::string>& username, const std::string& password) {
  const std::string key = project_cred_key(state);
  (void)edit_users(state, [&](std::vector<auth::User>& users) {
    for (auto& u : users) {
      if (u.username != caller) continue;
      if (!u.git_credentials) u.git_credentials.emplace();
      (*u.git_credentials)[key] = auth::GitCredential{username.value_or(""), auth::encrypt_secret(password)};
      return true;
    }
    return false;
  });
}

// Removes this project's login from all users, unlike the forget route, which touches only the
// caller's. The settings save calls it when remembering is switched off.
common::Result<void, auth::ConfigSaveError> drop_project_creds(web::AppState& state) {
  const std::string key = project_cred_key(state);
  return edit_users(state, [&](std::vector<auth::User>& users) {
    bool removed = false;
    // forget must stand on the left. With removed first, || would skip the call after the first
    // hit: of three users with a login, only one would lose it.
    for (auto& u : users) removed = forget(u, key) || removed;
    return removed;
  });
}

web::Async<web::Response> api_git_saved_credentials(std::shared_ptr<web::AppState> state, web::Request request,
                                                    web::PathParams) {
  auto work = [state, headers = std::move(request.headers)]() -> web::Response {
    auto caller = require_git_admin(*state, headers);
    if (!caller.ok()) return caller.error().to_response();
    auto git = stored_git(auth::load_velmora(state->project_dir));
    if (!git.ok()) return web::Refusal::internal(git.error().to_string()).to_response();
    // The answer is null when remembering is off, even if an entry is still stored, and also when
    // the caller has none.
    if (!*git || !(*git)->allow_remember_credentials) return web::Response::json(200, "null");
    const std::string key = project_cred_key(*state);
    auto name = state->users.with([&](const std::vector<auth::User>& users) -> std::optional<std::string> {
      for (const auto& u : users) {
        if (u.username != caller->username || !u.git_credentials) continue;
        const auto found = u.git_credentials->find(key);
        if (found != u.git_credentials->end()) return found->second.username;
        return std::nullopt;
      }
      return std::nullopt;
    });
    if (!name) return web::Response::json(200, "null");
    common::SortedJson body;
    // Only the username is sent; the password is neither decrypted nor mentioned.
    body["username"] = *name;
    return sorted_reply(200, body);
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<web::Response> api_git_forget_credentials(std::shared_ptr<web::AppState> state, web::Request request,
                                                     web::PathParams) {
  auto work = [state, headers = std::move(request.headers)]() -> web::Response {
    auto caller = require_git_admin(*state, headers);
    if (!caller.ok()) return caller.error().to_response();
    const std::string key = project_cred_key(*state);
    // Having nothing to forget is no error: no save takes place and the reply still reports
    // success, so the request can be repeated.
    auto saved = edit_users(*state, [&](std::vector<auth::User>& users) {
      for (auto& u : users)
        if (u.username == caller->username) return forget(u, key);
      return false;
    });
    if (!saved.ok()) return web::save_refusal(saved.error());
    return web::SimpleResponse{true, std::string(kCredentialsForgotten)}.to_response();
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

}  // namespace routes::git
