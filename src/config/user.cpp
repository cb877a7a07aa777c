#include "config/user.h"

#include "common/record_table.h"

template <>
struct common::Table<config::GitCredential> {
  using C = config::GitCredential;
  static constexpr std::string_view kName = "GitCredential";
  static constexpr auto fields =
      std::make_tuple(field("username", &C::username, kRequired), field("secret", &C::secret, kRequired));
};
template struct common::TableReader<config::GitCredential>;

template <>
struct common::Table<config::User> {
  using U = config::User;
  static constexpr std::string_view kName = "User";
  static constexpr auto fields = std::make_tuple(
      field("username", &U::username, kRequired), field("password", &U::password, kRequired),
      field("role", &U::role, kRequired), field("approver", &U::approver, kOmitEmpty),
      field("projects", &U::projects, kOmitEmpty), field("workflows", &U::workflows, kOmitEmpty),
      field("git_credentials", &U::git_credentials, kOmitEmpty), field("auth_source", &U::auth_source, kOmitEmpty),
      field("session_stamp", &U::session_stamp, kOmitEmpty), field("sso_issuer", &U::sso_issuer, kOmitEmpty),
      field("sso_subject", &U::sso_subject, kOmitEmpty));
};
template struct common::TableReader<config::User>;

// Written only: the public view of an account.
template <>
struct common::Table<config::UserInfo> {
  using U = config::UserInfo;
  static constexpr auto fields =
      std::make_tuple(field("username", &U::username), field("role", &U::role), field("approver", &U::approver),
                      field("projects", &U::projects, kOmitEmpty), field("workflows", &U::workflows, kOmitEmpty),
                      field("auth_source", &U::auth_source));
};

namespace config {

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
  if (role != kRoleSuperAdmin) out.projects = projects.value_or(std::vector<std::string>{});
  if (role != kRoleAdmin && role != kRoleSuperAdmin) out.workflows = workflows.value_or(std::vector<std::string>{});
  out.auth_source = auth_source.value_or("local");
  return out;
}

bool User::is_local_super_admin() const {
  return role == kRoleSuperAdmin && auth_source.value_or("") != "sso" && !password.empty();
}

bool has_local_super_admin(const std::vector<User>& users) {
  for (const auto& u : users)
    if (u.is_local_super_admin()) return true;
  return false;
}

bool breaks_glass(const std::vector<User>& before, const std::vector<User>& after) {
  return has_local_super_admin(before) && !has_local_super_admin(after);
}

common::Json to_json(const GitCredential& c) { return common::write_fields(c); }
common::Json to_json(const User& u) { return common::write_fields(u); }
common::Json to_json(const UserInfo& u) { return common::write_fields(u); }

}  // namespace config
