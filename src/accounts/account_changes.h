// Creating, changing and deleting the accounts of an instance, and the change of one's own
// password: the rules about accounts themselves (a well-formed record, one account per
// name, a local superAdmin with a password always kept) and the one read-modify-write of
// the "users" list of the instance settings under config::Settings::config_write().
//
// Who may ask for a change is the caller's to judge: its check runs inside the change, on
// the account as it stands under the lock, and names why it refuses (`kForbidden`). The
// answers are the caller's too: an operation reports what failed, never a status or a text
// of its own.
//
// Every operation blocks (scrypt hashing and the settings file): callers run it on the
// blocking pool. None holds the settings lock while it hashes, and none may be called while
// the caller holds that lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "config/runner_config_file.h"
#include "config/settings_fwd.h"
#include "config/user.h"

namespace accounts {

// Why an operation left the accounts as they were.
enum class Failure {
  kNoUsername,        // the name is empty once trimmed
  kUsernameTooLong,   // more than config::kMaxUsernameChars code points
  kNoPassword,        // the password is empty
  kBadRole,           // not one of the four roles
  kNoSettings,        // there is no settings file to add an account to
  kSetAside,          // the settings file was set aside as unreadable
  kNotFound,          // no account has the name
  kForbidden,         // the caller's check refused; `reason` says why
  kTaken,             // an account already has exactly that name
  kLastSuperAdmin,    // no local superAdmin with a password would remain
  kManagedBySso,      // the account's password is its identity provider's
  kWrongPassword,     // the current password given does not verify
  kChangedMeanwhile,  // the stored password changed after it was verified
  kHashFailed,        // the password could not be hashed
  kNotSaved,          // the save failed; `save` says why
  kStoreFailed,       // reading or writing the settings threw
};

struct AccountError {
  Failure failure;
  std::string_view reason;       // kForbidden: the caller's text; it outlives the answer
  config::ConfigSaveError save;  // kNotSaved
};

template <class T = void>
using AccountResult = common::Result<T, AccountError>;

// A local account to create. `username` is taken as given here; `check_new` trims it.
struct NewAccount {
  std::string username;
  std::string password;  // in clear; stored as its scrypt hash
  std::string role;
  bool approver = false;
  std::optional<std::vector<std::string>> projects;
  std::optional<std::vector<std::string>> workflows;
};

// The record rules of a new account, in this order: a name once trimmed, of at most
// config::kMaxUsernameChars code points, a password, one of the four roles. Trims
// `account.username` in place.
std::optional<Failure> check_new(NewAccount& account);

// A local account from its name, password and role, with a fresh session stamp and no
// other grant. Hashes (blocking); throws when hashing fails.
config::User local_account(std::string username, std::string_view password, std::string role);

// Adds the account to the settings under `root`. Refuses before hashing when there is no
// settings file or the name is taken, and again under the settings write lock.
AccountResult<> create(config::Settings& settings, const std::filesystem::path& root, const NewAccount& account);

// The caller's rules and its edit of one account: called with the account as stored and
// the copy that will be stored (its password and session stamp are not the edit's to set);
// answers why the caller may not make the change, or nothing.
using Edit = std::function<std::optional<std::string_view>(const config::User& stored, config::User& changed)>;
// The caller's rules for deleting the account as stored: why it may not, or nothing.
using RemovalCheck = std::function<std::optional<std::string_view>(const config::User& stored)>;

struct AccountChange {
  std::optional<std::string> password;  // a new password in clear, hashed before the lock
  Edit edit;
};

// Changes the first account named `name` in `users` (the list as the caller read it under
// the settings write lock): runs the edit, sets a new password with a new session stamp,
// and refuses a change that leaves no local superAdmin with a password. The new list, or
// the failure. `hash` is the new password's hash, when there is one.
AccountResult<std::vector<config::User>> changed_list(const std::vector<config::User>& users, std::string_view name,
                                                      const Edit& edit, const std::optional<std::string>& hash);
// Every account named `name` removed from `users`, unless the check refuses or no local
// superAdmin with a password would remain.
AccountResult<std::vector<config::User>> removed_list(const std::vector<config::User>& users, std::string_view name,
                                                      const RemovalCheck& check);
// The hash of a new password of a change, when it sets one (kHashFailed when it fails).
AccountResult<std::optional<std::string>> new_password_hash(const std::optional<std::string>& password);

// The change of the account named `name` in the settings under `root`: the new password
// hashed first, then one read-modify-write under the settings write lock (kSetAside,
// kNotFound, the edit's refusal, kLastSuperAdmin, kNotSaved).
AccountResult<> update(config::Settings& settings, const std::filesystem::path& root, std::string_view name,
                       const AccountChange& change);
// The deletion of every account named `name` likewise.
AccountResult<> remove(config::Settings& settings, const std::filesystem::path& root, std::string_view name,
                       const RemovalCheck& check);

// The signed-in `name` changes its own password. In this order: kSetAside, kNotFound,
// kManagedBySso, the current password verified (`compared` hears whether it was right, so
// that a limit on tries can settle the try), kWrongPassword, kNoPassword for an empty new
// one; then under the settings write lock kNotFound, kChangedMeanwhile, kNotSaved. The
// account's new session stamp on success, which voids every token issued before.
AccountResult<std::string> change_own_password(config::Settings& settings, const std::filesystem::path& root,
                                               std::string_view name, std::string_view current,
                                               std::string_view replacement,
                                               const std::function<void(bool right)>& compared);

// Whether `password` is the account's (scrypt, bcrypt or a legacy plain text).
bool verify_password(const config::User& account, std::string_view password);

// The account a password sign-in of `name` is checked against: the first of that name
// that does not sign in through the identity provider, or none.
const config::User* password_account(const std::vector<config::User>& users, std::string_view name);

// Replaces the stored password `before` of the password account `name` with `hash` (its
// scrypt form after a sign-in verified it), unless it changed meanwhile. A failed save
// leaves the old form, which still verifies.
void replace_password_hash(config::Settings& settings, const std::filesystem::path& root, std::string_view name,
                           std::string_view before, const std::string& hash);

// Gives the account named by `user`, while it still holds its session stamp, a new stamp
// in the settings of `root`, which voids every token issued to it.
void end_sessions(config::Settings& settings, const std::filesystem::path& root, const config::User& user);

}  // namespace accounts
