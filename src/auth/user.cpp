/*
 * Ranks user roles, answers whether an account list still has a local super admin, and converts
 * accounts to and from JSON. The full User form carries the password and git secrets and is what
 * the decoder reads back; UserInfo, built by User::info, is the reduced form without them. A new
 * field of User needs both the writer and the decoder, or its value is lost on a round trip.
 */
#include "auth/user.h"

#include "config/field_reader.h"

namespace auth {

// An unknown role gets -1, below every known one, so it fails a comparison against any known rank
// and is_valid_role needs no list of its own.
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
  // A super admin gets no project list at all, while any other role without one gets an empty
  // list; the two differ in the output, because to_json leaves out an unset list. Workflows work
  // alike, with admins exempt as well.
  if (role != kRoleSuperAdmin) out.projects = projects.value_or(std::vector<std::string>{});
  if (role != kRoleAdmin && role != kRoleSuperAdmin)
    out.workflows = workflows.value_or(std::vector<std::string>{});
  out.auth_source = auth_source.value_or("local");
  return out;
}

// An unset auth_source counts as local, as does any value but sso. An account with an empty
// password does not count.
bool User::is_local_super_admin() const {
  return role == kRoleSuperAdmin && auth_source.value_or("") != "sso" && !password.empty();
}

bool has_local_super_admin(const std::vector<User>& users) {
  for (const auto& u : users)
    if (u.is_local_super_admin()) return true;
  return false;
}

// True only for the change that loses the last local super admin; a list that had none before
// gives false.
bool breaks_glass(const std::vector<User>& before, const std::vector<User>& after) {
  return has_local_super_admin(before) && !has_local_super_admin(after);
}

common::Json to_json(const GitCredential& c) {
  common::Json j = common::Json::object();
  j["username"] = c.username;
  j["secret"] = c.secret;
  return j;
}

common::Json to_json(const User& u) {
  common::Json j = common::Json::object();
  j["username"] = u.username;
  j["password"] = u.password;
  j["role"] = u.role;
  // Written only when true; the decoder falls back to the default for a missing key.
  if (u.approver) j["approver"] = true;
  if (u.projects) j["projects"] = *u.projects;
  if (u.workflows) j["workflows"] = *u.workflows;
  if (u.git_credentials) {
    common::Json creds = common::Json::object();
    for (const auto& [key, cred] : *u.git_credentials) creds[key] = to_json(cred);
    j["git_credentials"] = std::move(creds);
  }
  if (u.auth_source) j["auth_source"] = *u.auth_source;
  if (u.session_stamp) j["session_stamp"] = *u.session_stamp;
  return j;
}

common::Json to_json(const UserInfo& u) {
  common::Json j = common::Json::object();
  j["username"] = u.username;
  j["role"] = u.role;
  j["approver"] = u.approver;
  if (u.projects) j["projects"] = *u.projects;
  if (u.workflows) j["workflows"] = *u.workflows;
  j["auth_source"] = u.auth_source;
  return j;
}

}  // namespace auth

namespace record {

common::Result<auth::GitCredential> Decoder<auth::GitCredential>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  auto o = Object::open(v, "GitCredential", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::GitCredential out;
  record_fields::Reader r(*o);
  r.required("username", out.username);
  r.required("secret", out.secret);
  if (r.failed()) return std::move(r).error();
  return out;
}

common::Result<auth::User> Decoder<auth::User>::decode(const common::Json& v, const Context& cx,
                                                       const std::string& path) {
  auto o = Object::open(v, "User", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::User out;
  record_fields::Reader r(*o);
  r.required("username", out.username);
  r.required("password", out.password);
  r.required("role", out.role);
  r.or_default("approver", out.approver);  // null is refused
  r.optional("projects", out.projects);
  r.optional("workflows", out.workflows);
  r.optional("git_credentials", out.git_credentials);
  r.optional("auth_source", out.auth_source);
  r.optional("session_stamp", out.session_stamp);
  // The reader remembers a failed read, so one check after the last field covers them all and a
  // half-filled user is not returned.
  if (r.failed()) return std::move(r).error();
  return out;
}

}  // namespace record
