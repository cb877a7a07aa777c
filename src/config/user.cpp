/*
 * Maps account records to and from JSON through field tables and applies the role rules to them.
 * The tables drive the to_json functions; UserInfo has a shorter, write-only table, and info()
 * fills it from a User without the password, session stamp or credentials. A role is valid when
 * role_rank knows it, and breaks_glass compares an account list before and after a change by way
 * of is_local_super_admin.
 */
#include "config/user.h"

#include "common/record_shape.h"
#include "common/record_table.h"

OMBRIX_FIELDS(config::GitCredential,
              std::make_tuple(field("username", &R::username, kRequired), field("secret", &R::secret, kRequired)));

OMBRIX_FIELDS(config::User,
              std::make_tuple(field("username", &R::username, kRequired), field("password", &R::password, kRequired),
                              field("role", &R::role, kRequired), field("approver", &R::approver, kOmitEmpty),
                              field("projects", &R::projects, kOmitEmpty),
                              field("workflows", &R::workflows, kOmitEmpty),
                              field("git_credentials", &R::git_credentials, kOmitEmpty),
                              field("auth_source", &R::auth_source, kOmitEmpty),
                              field("session_stamp", &R::session_stamp, kOmitEmpty),
                              field("sso_issuer", &R::sso_issuer, kOmitEmpty),
                              field("sso_subject", &R::sso_subject, kOmitEmpty)));

// Written only: the public view of an account.
OMBRIX_WRITTEN_FIELDS(config::UserInfo,
                      std::make_tuple(field("username", &R::username), field("role", &R::role),
                                      field("approver", &R::approver), field("projects", &R::projects, kOmitEmpty),
                                      field("workflows", &R::workflows, kOmitEmpty),
                                      field("auth_source", &R::auth_source)));
OMBRIX_TS_ANSWER(config::UserInfo, UserInfoRecord);

namespace config {

// Unknown text ranks below viewer, so a test such as role_rank(r) >= 1 refuses it just as it
// refuses a viewer.
int role_rank(std::string_view role) {
  if (role == kRoleViewer) return 0;
  if (role == kRoleExecutor) return 1;
  if (role == kRoleAdmin) return 2;
  if (role == kRoleSuperAdmin) return 3;
  return -1;
}

bool is_valid_role(std::string_view role) { return role_rank(role) >= 0; }

UserInfo User::info() const {
  UserInfo out;
  out.username = username;
  out.role = role;
  out.approver = approver;
  // An admin with neither list stored gets an empty projects list and no workflows; an executor
  // gets two empty lists, a superAdmin none.
  if (role != kRoleSuperAdmin) out.projects = projects.value_or(std::vector<std::string>{});
  if (role != kRoleAdmin && role != kRoleSuperAdmin) out.workflows = workflows.value_or(std::vector<std::string>{});
  out.auth_source = auth_source.value_or("local");
  return out;
}

bool User::is_local_super_admin() const {
  // An account without an auth_source counts as local, in line with info().
  return role == kRoleSuperAdmin && auth_source.value_or("") != "sso" && !password.empty();
}

bool has_local_super_admin(const std::vector<User>& users) {
  for (const auto& u : users)
    if (u.is_local_super_admin()) return true;
  return false;
}

bool breaks_glass(const std::vector<User>& before, const std::vector<User>& after) {
  // False when `before` already has none, so a list without a local superAdmin can still be
  // changed. Turning the last one's auth_source to "sso" gives true.
  return has_local_super_admin(before) && !has_local_super_admin(after);
}

common::Json to_json(const GitCredential& c) { return common::write_fields(c); }
common::Json to_json(const User& u) { return common::write_fields(u); }
common::Json to_json(const UserInfo& u) { return common::write_fields(u); }

}  // namespace config
