/*
 * Turns requests about accounts into new versions of the settings' user list. The rules live in
 * functions that take one list and return a changed copy or a failure; small wrappers around them
 * take the write lock, read the current list, apply the rule and save. One wrapper works on the
 * settings file alone, the other also keeps the in-memory list of `Accounts` in step with it. Slow
 * password hashing is done before the lock is taken, so whatever was read earlier is looked up or
 * compared again under it.
 */
#include "accounts/account_changes.h"

#include <algorithm>
#include <utility>

#include "accounts/accounts.h"
#include "accounts/user_store.h"
#include "common/js_trim.h"
#include "common/password.h"
#include "common/utf8.h"
#include "config/settings.h"
#include "tokens/session_token.h"

namespace accounts {
namespace {

namespace fs = std::filesystem;
using config::User;

AccountError failed(Failure failure) { return AccountError{failure, {}, {}}; }
AccountError forbidden(std::string_view reason) { return AccountError{Failure::kForbidden, reason, {}}; }
AccountError not_saved(config::ConfigSaveError save) { return AccountError{Failure::kNotSaved, {}, std::move(save)}; }

// Names compare byte for byte, so "Ann" and "ann" are two different accounts.
bool taken(const std::vector<User>& users, std::string_view name) {
  return std::any_of(users.begin(), users.end(), [&](const User& u) { return u.username == name; });
}

// The pointer refers into `users` and is valid only while that vector is neither changed nor
// destroyed. Null when no name matches.
const User* first_named(const std::vector<User>& users, std::string_view name) {
  const auto found = std::find_if(users.begin(), users.end(), [&](const User& u) { return u.username == name; });
  return found == users.end() ? nullptr : &*found;
}

// Appends the account under the settings write lock, checking the list again there.
AccountResult<> store_new(config::Settings& settings, const fs::path& root, const User& user) {
  const auto lock = settings.config_write();
  auto config = settings.load_runner_config(root);
  // Without this test the save below would write a settings file where there was none.
  if (!config::runner_config_exists(root)) return failed(Failure::kNoSettings);
  // Two creations of the same name can both pass the early test in `create`; the lock lets only
  // one of them pass here.
  if (taken(config.users, user.username)) return failed(Failure::kTaken);
  config.users.push_back(user);
  auto saved = settings.save_runner_config(root, config);
  if (!saved.ok()) return not_saved(saved.error());
  return {};
}

}  // namespace

// The order decides which failure is reported when several apply. A name of blanks only becomes
// empty and gives kNoUsername, while the password is not trimmed, so one made of blanks is
// accepted.
std::optional<Failure> check_new(NewAccount& account) {
  account.username = std::string(common::js_trim(account.username));
  if (account.username.empty()) return Failure::kNoUsername;
  // Counts code points, not bytes: "é" stored as two UTF-8 bytes counts as one.
  if (common::code_point_count(account.username) > config::kMaxUsernameChars) return Failure::kUsernameTooLong;
  if (account.password.empty()) return Failure::kNoPassword;
  if (!config::is_valid_role(account.role)) return Failure::kBadRole;
  return std::nullopt;
}

User local_account(std::string username, std::string_view password, std::string role) {
  User user;
  user.username = std::move(username);
  user.password = common::hash_password(password);
  user.role = std::move(role);
  // No remembered git credentials: the map stays absent, and so does its key in the file.
  user.auth_source = "local";
  user.session_stamp = tokens::new_session_stamp();
  return user;
}

// Does not run `check_new` itself: the caller does so first, which also makes the name compared
// here the trimmed one.
AccountResult<> create(config::Settings& settings, const fs::path& root, const NewAccount& account) {
  const std::vector<User> known = settings.load_runner_config(root).users;
  if (!config::runner_config_exists(root)) return failed(Failure::kNoSettings);
  if (taken(known, account.username)) return failed(Failure::kTaken);
  User user;
  // Hashing and storing have separate try blocks so that the failure tells which of them threw.
  try {
    user = local_account(account.username, account.password, account.role);
  } catch (...) {
    return failed(Failure::kHashFailed);
  }
  user.approver = account.approver;
  user.projects = account.projects;
  user.workflows = account.workflows;
  try {
    return store_new(settings, root, user);
  } catch (...) {
    return failed(Failure::kStoreFailed);
  }
}

// Success has two forms: an empty optional means the change sets no password, a filled one carries
// the hash to store.
AccountResult<std::optional<std::string>> new_password_hash(const std::optional<std::string>& password) {
  if (!password) return std::optional<std::string>();
  try {
    return std::optional<std::string>(common::hash_password(*password));
  } catch (...) {
    return failed(Failure::kHashFailed);
  }
}

// Works on a copy, so a refusal leaves `users` untouched and the lists before and after can be
// compared at the end.
AccountResult<std::vector<User>> changed_list(const std::vector<User>& users, std::string_view name, const Edit& edit,
                                              const std::optional<std::string>& hash) {
  const User* stored = first_named(users, name);
  if (stored == nullptr) return failed(Failure::kNotFound);
  std::vector<User> after = users;
  // `stored` points into `users`, so its offset finds the same account in the copy: the third
  // account gives offset 2 and `after[2]`.
  User& changed = after[static_cast<std::size_t>(stored - users.data())];
  if (auto reason = edit(*stored, changed)) return forbidden(*reason);
  // Runs after the edit, so a new hash and stamp win over anything the edit put in those two
  // fields.
  if (hash) {
    changed.password = *hash;
    changed.session_stamp = tokens::new_session_stamp();
  }
  // Has to come last, since the edit may have changed the role or other fields this rule depends
  // on.
  if (config::breaks_glass(users, after)) return failed(Failure::kLastSuperAdmin);
  return after;
}

AccountResult<std::vector<User>> removed_list(const std::vector<User>& users, std::string_view name,
                                              const RemovalCheck& check) {
  const User* stored = first_named(users, name);
  if (stored == nullptr) return failed(Failure::kNotFound);
  if (auto reason = check(*stored)) return forbidden(*reason);
  std::vector<User> after;
  // Filters by name, not by position: removing "ann" from ann, bob, ann leaves only bob.
  for (const auto& u : users) {
    if (u.username != name) after.push_back(u);
  }
  if (config::breaks_glass(users, after)) return failed(Failure::kLastSuperAdmin);
  return after;
}

namespace {

// One read-modify-write of the users list of the settings under `root`, under the
// settings write lock; a set-aside settings file is refused rather than read as empty.
template <class Change>
AccountResult<> rewrite(config::Settings& settings, const fs::path& root, const Change& change) {
  // Held from the read to the save. Released in between, another writer's change could be
  // overwritten by this older copy.
  const auto lock = settings.config_write();
  config::RunnerConfig config = settings.load_runner_config(root);
  if (config.unreadable) return failed(Failure::kSetAside);
  auto after = change(config.users);
  if (!after.ok()) return std::move(after).error();
  // Only the users are replaced; the other settings go back as they were just read.
  config.users = std::move(after).value();
  auto saved = settings.save_runner_config(root, config);
  if (!saved.ok()) return not_saved(saved.error());
  return {};
}

}  // namespace

// `*hash` is the optional inside the result, so a change without a password passes an empty one on
// and the stored password stays.
AccountResult<> update(config::Settings& settings, const fs::path& root, std::string_view name,
                       const AccountChange& change) {
  auto hash = new_password_hash(change.password);
  if (!hash.ok()) return std::move(hash).error();
  return rewrite(settings, root,
                 [&](const std::vector<User>& users) { return changed_list(users, name, change.edit, *hash); });
}

AccountResult<> remove(config::Settings& settings, const fs::path& root, std::string_view name,
                       const RemovalCheck& check) {
  return rewrite(settings, root, [&](const std::vector<User>& users) { return removed_list(users, name, check); });
}

// Works in two phases. The first verifies and hashes without the lock, as both are slow; the
// second reads the settings again under the lock and stores the hash only if the password verified
// earlier is still there.
AccountResult<std::string> change_own_password(config::Settings& settings, const fs::path& root, std::string_view name,
                                               std::string_view current, std::string_view replacement,
                                               const std::function<void(bool right)>& compared) {
  const config::RunnerConfig before = settings.load_runner_config(root);
  if (before.unreadable) return failed(Failure::kSetAside);
  const User* account = first_named(before.users, name);
  if (account == nullptr) return failed(Failure::kNotFound);
  if (account->auth_source == "sso") return failed(Failure::kManagedBySso);
  const bool right = verify_password(*account, current);
  // Called for right and wrong passwords alike, before either returns. The failures above return
  // without it, because no password was compared.
  compared(right);
  if (!right) return failed(Failure::kWrongPassword);
  // Tested after the current password, so a wrong current password with an empty new one reports
  // kWrongPassword.
  if (replacement.empty()) return failed(Failure::kNoPassword);
  const std::string verified = account->password;
  const std::string hash = common::hash_password(replacement);

  const auto lock = settings.config_write();
  config::RunnerConfig cfg = settings.load_runner_config(root);
  // Looked up afresh because the account may have moved or been deleted while the hash was
  // computed.
  const User* found = first_named(cfg.users, name);
  if (found == nullptr) return failed(Failure::kNotFound);
  User& fresh = cfg.users[static_cast<std::size_t>(found - cfg.users.data())];
  // Compares stored forms, not clear text. If the password was reset during the hashing, the forms
  // differ and the reset is kept.
  if (fresh.password != verified) return failed(Failure::kChangedMeanwhile);
  fresh.password = hash;
  std::string stamp = tokens::new_session_stamp();
  fresh.session_stamp = stamp;
  auto saved = settings.save_runner_config(root, cfg);
  if (!saved.ok()) return not_saved(saved.error());
  // Returned only once the save succeeded, so the caller does not get a stamp that the settings
  // lack.
  return stamp;
}

namespace {

// The kept list's form of `rewrite`: the list is read again under the settings write lock
// and replaced by the saved one.
template <class Change>
AccountResult<> rewrite_kept(Accounts& kept, config::Settings& settings, const fs::path& root, const Change& change) {
  const auto lock = settings.config_write();
  // Refreshed under the lock, so the change applies to the list as the file now has it and no
  // other holder of the lock can write before the save.
  kept.refresh(settings, root);
  if (settings.load_runner_config(root).unreadable) return failed(Failure::kSetAside);
  return kept.with([&](std::vector<User>& list) -> AccountResult<> {
    auto after = change(list);
    if (!after.ok()) return std::move(after).error();
    auto saved = save_users_to_runner(settings, root, *after);
    if (!saved.ok()) return not_saved(saved.error());
    // Assigned only after the save, so a failed save leaves the kept list as it was.
    list = std::move(after).value();
    return {};
  });
}

}  // namespace

// Applies the same `changed_list` rules as the free `update`; only the wrapper that reads and
// stores the list differs.
AccountResult<> Accounts::update(config::Settings& settings, const fs::path& root, std::string_view name,
                                 const AccountChange& change) {
  auto hash = new_password_hash(change.password);
  if (!hash.ok()) return std::move(hash).error();
  return rewrite_kept(*this, settings, root,
                      [&](const std::vector<User>& users) { return changed_list(users, name, change.edit, *hash); });
}

AccountResult<> Accounts::remove(config::Settings& settings, const fs::path& root, std::string_view name,
                                 const RemovalCheck& check) {
  return rewrite_kept(*this, settings, root,
                      [&](const std::vector<User>& users) { return removed_list(users, name, check); });
}

// The argument order turns round here: the common function takes the given password first and the
// stored form second.
bool verify_password(const User& account, std::string_view password) {
  return common::verify_password(password, account.password);
}

// With an "sso" account and then a local one both named ann, the local one is returned. The
// pointer refers into `users`.
const User* password_account(const std::vector<User>& users, std::string_view name) {
  for (const User& u : users) {
    if (u.username == name && u.auth_source != "sso") return &u;
  }
  return nullptr;
}

void replace_password_hash(config::Settings& settings, const fs::path& root, std::string_view name,
                           std::string_view before, const std::string& hash) {
  const auto lock = settings.config_write();
  config::RunnerConfig cfg = settings.load_runner_config(root);
  for (User& u : cfg.users) {
    // Selects the same account as `password_account`, so the hash lands on the one the sign-in was
    // checked against.
    if (u.username != name || u.auth_source == "sso") continue;
    // A different stored form means the password was changed after the sign-in read it; writing
    // the hash would bring the old password back.
    if (u.password != before) return;
    u.password = hash;
    (void)settings.save_runner_config(root, cfg);
    return;
  }
}

void end_sessions(config::Settings& settings, const fs::path& root, const User& user) {
  const auto lock = settings.config_write();
  config::RunnerConfig cfg = settings.load_runner_config(root);
  for (User& u : cfg.users) {
    // The stamp must match as well as the name. A second call with the same `user` finds the stamp
    // already replaced and saves nothing.
    if (u.username != user.username || u.session_stamp != user.session_stamp) continue;
    u.session_stamp = tokens::new_session_stamp();
    (void)settings.save_runner_config(root, cfg);
    return;
  }
}

}  // namespace accounts
