/*
 * Decides whether a request may go on: the session is checked first against the shared user list,
 * then the account's project whitelist, then its role. gate_dashboard and gate_dashboard_cached
 * end in the same judgement and differ only in how they treat a stale list: one refreshes it from
 * the settings, the other gives no answer. require_auth stops after the project check and leaves
 * roles to its caller.
 */
#include "dashboard/access.h"

#include <algorithm>

#include "config/runner_config_file.h"
#include "config/settings.h"
#include "dashboard/app_state.h"

namespace dashboard {

using net::AuthRefusal;
using net::Headers;
using net::Refusal;
using net::Response;
namespace {

bool passes_unchecked(Gate gate) { return gate == Gate::kAnyone || gate == Gate::kTokenHolder; }

bool listed(const std::optional<std::vector<std::string>>& list, std::string_view name) {
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

// The gate over the user list as it is.
Admission judge_caller(AppState& state, const Headers& headers, Gate gate) {
  // The admitted account is a default one, so a handler behind such a gate learns nothing about
  // its caller from it.
  if (passes_unchecked(gate)) return config::User{};
  auto user = dashboard::check_auth(*state.keys, state.users.list(), headers, *state.clock);
  if (!user) return AuthRefusal{std::string(kUnauthorized), 401}.to_response();
  // Tested before the role, so an executor outside the project who asks for an admin row gets the
  // project refusal, not "Forbidden".
  if (!user_can_access_current_project(state, *user)) {
    return AuthRefusal{std::string(kNoProjectAccess), 403}.to_response();
  }
  const std::string_view role = user->role;
  // kExecutor compares ranks, so higher roles pass too; the admin gates match exact role names. A
  // gate not named here asks for nothing beyond session and project.
  const bool allowed = gate == Gate::kExecutor     ? config::role_rank(role) >= config::role_rank(config::kRoleExecutor)
                       : gate == Gate::kAdmin      ? role == config::kRoleSuperAdmin || role == config::kRoleAdmin
                       : gate == Gate::kSuperAdmin ? role == config::kRoleSuperAdmin
                                                   : true;
  if (!allowed) return Refusal::error(403, std::string(kForbidden)).to_response();
  return std::move(*user);
}

}  // namespace

Admission gate_dashboard(AppState& state, const Headers& headers, Gate gate) {
  if (passes_unchecked(gate)) return config::User{};
  refresh_users(state);
  return judge_caller(state, headers, gate);
}

std::optional<Admission> gate_dashboard_cached(AppState& state, const Headers& headers, Gate gate) {
  if (passes_unchecked(gate)) return Admission(config::User{});
  // Nothing here means undecided, not refused: the caller still has to ask gate_dashboard, where
  // reading files may block.
  if (!state.users.current(*state.settings, state.state_root)) return std::nullopt;
  return judge_caller(state, headers, gate);
}

common::Result<config::User, AuthRefusal> require_auth(AppState& state, const Headers& headers) {
  refresh_users(state);
  auto user = dashboard::check_auth(*state.keys, state.users.list(), headers, *state.clock);
  if (!user) return AuthRefusal{std::string(kUnauthorized), 401};
  if (!user_can_access_current_project(state, *user)) {
    return AuthRefusal{std::string(kNoProjectAccess), 403};
  }
  return std::move(*user);
}

void refresh_users(AppState& state) { state.users.refresh(*state.settings, state.state_root); }

bool user_can_run_workflow(const config::User& user, const std::optional<std::string>& workflow_id) {
  if (user.role == config::kRoleSuperAdmin || user.role == config::kRoleAdmin) return true;
  if (!user.workflows || user.workflows->empty()) return true;
  if (!workflow_id) return false;
  return listed(user.workflows, *workflow_id);
}

bool user_can_access_current_project(const AppState& state, const config::User& user) {
  if (user.role == config::kRoleSuperAdmin) return true;
  if (!state.current_project) return true;
  // Unlike the workflow list, an absent or empty project list refuses. Admins are held to it as
  // well; only superAdmin skips it.
  return listed(user.projects, *state.current_project);
}

}  // namespace dashboard
