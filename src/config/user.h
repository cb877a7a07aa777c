// User accounts and roles: the `User` record held in the instance settings' "users" list,
// its public view `UserInfo`, the four role names, and the rules that keep at least one
// local superAdmin able to sign in with a password.
//
// Records are plain values, safe to copy between threads. Loading and saving the list is
// in auth/user_store.h.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace config {

// The longest username an account may have, in Unicode scalar values, and the refusal of a
// longer one where an account is made.
inline constexpr std::size_t kMaxUsernameChars = 256;
inline constexpr std::string_view kUsernameTooLong = "A username is at most 256 characters.";
// The refusal of an account name that names no account.
inline constexpr std::string_view kUserNotFound = "User not found.";

inline constexpr std::string_view kRoleViewer = "viewer";
inline constexpr std::string_view kRoleExecutor = "executor";
inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleSuperAdmin = "superAdmin";

// True exactly for the four role names (case-sensitive).
bool is_valid_role(std::string_view role);
// 0 viewer, 1 executor, 2 admin, 3 superAdmin; -1 for any other text (below viewer).
int role_rank(std::string_view role);

// A remembered HTTPS git credential; `secret` is stored encrypted.
struct GitCredential {
  std::string username;
  std::string secret;
};

// The view of an account that API replies carry: never the password, the session stamp
// or saved credentials. A list that is none is left out of the JSON form.
struct UserInfo {
  std::string username;
  std::string role;
  bool approver = false;
  std::optional<std::vector<std::string>> projects;   // none for a superAdmin
  std::optional<std::vector<std::string>> workflows;  // none for an admin or superAdmin
  std::string auth_source;                            // "local" when the account has none
};

struct User {
  std::string username;
  std::string password;  // stored password form; empty for single-sign-on accounts
  std::string role;
  bool approver = false;  // written only when true
  std::optional<std::vector<std::string>> projects;
  std::optional<std::vector<std::string>> workflows;
  std::optional<std::map<std::string, GitCredential>> git_credentials;
  std::optional<std::string> auth_source;  // "sso" for single-sign-on accounts
  std::optional<std::string> session_stamp;
  // The identity provider's issuer and subject ("sub") an SSO account was created for;
  // a later sign-in must name the same pair.
  std::optional<std::string> sso_issuer;
  std::optional<std::string> sso_subject;

  UserInfo info() const;
  // superAdmin role, not a single-sign-on account, and a non-empty password.
  bool is_local_super_admin() const;
};

bool has_local_super_admin(const std::vector<User>& users);
// True when `before` holds a local superAdmin and `after` holds none.
bool breaks_glass(const std::vector<User>& before, const std::vector<User>& after);

common::Json to_json(const GitCredential& c);
common::Json to_json(const User& u);
common::Json to_json(const UserInfo& u);

}  // namespace config

OMBRIX_TABLE_RECORD(config::GitCredential);
OMBRIX_TABLE_RECORD(config::User);
