/*
 * Decides whether a request may go on to a dashboard handler, and with which account. The checks
 * run in a fixed order: signed-in account (401), access to the current project (403), then the
 * gate's role (403). gate_dashboard and require_auth first bring the user list up to date, which
 * may read the settings file; gate_dashboard_cached answers only from a list already current. The
 * list and users_version change together under the users lock.
 */
#include "web/access.h"

#include <algorithm>

#include "config/runner_config_file.h"

namespace web {
namespace {

// An absent list holds no name and gives false; a caller for which absence means "everything" must
// test for that first.
bool listed(const std::optional<std::vector<std::string>>& list, std::string_view name) {
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

// The gate over the user list as it is.
std::optional<Response> admit(AppState& state, const Headers& headers, Gate gate) {
  auto user = auth::check_auth(state.users, headers, *state.clock);
  if (!user) return AuthRefusal{std::string(kUnauthorized), 401}.to_response();
  if (!user_can_access_current_project(state, *user)) {
    return AuthRefusal{std::string(kNoProjectAccess), 403}.to_response();
  }
  const std::string_view role = user->role;
  // The executor gate compares ranks, so roles ranked above executor pass, while the admin gates
  // compare exact names. Another gate reaching this point needs no more than the account and
  // project access already checked.
  const bool allowed = gate == Gate::kExecutor  ? auth::role_rank(role) >= auth::role_rank(auth::kRoleExecutor)
                       : gate == Gate::kAdmin   ? role == auth::kRoleSuperAdmin || role == auth::kRoleAdmin
                       : gate == Gate::kSuperAdmin ? role == auth::kRoleSuperAdmin
                                                   : true;
  if (!allowed) return Refusal::error(403, std::string(kForbidden)).to_response();
  return std::nullopt;
}

bool passes_unchecked(Gate gate) { return gate == Gate::kAnyone || gate == Gate::kTokenHolder; }

}  // namespace

std::optional<Response> gate_dashboard(AppState& state, const Headers& headers, Gate gate) {
  if (passes_unchecked(gate)) return std::nullopt;
  refresh_users(state);
  return admit(state, headers, gate);
}

// The outer optional says whether a decision was made: empty means the list is not current and
// gate_dashboard has to be used. When it is set, an empty inner value admits the request and a
// response refuses it.
std::optional<std::optional<Response>> gate_dashboard_cached(AppState& state, const Headers& headers, Gate gate) {
  // Spelled out because a plain std::nullopt would be the empty outer value, meaning "undecided"
  // instead of "admitted".
  if (passes_unchecked(gate)) return std::optional<Response>();
  const auto version = auth::runner_config_version(state.state_root);
  // A version without a stamp never counts as current, even when it equals the stored one.
  const bool current =
      state.users.with([&](const std::vector<auth::User>&) { return version.stamp && state.users_version == version; });
  if (!current) return std::nullopt;
  return admit(state, headers, gate);
}

common::Result<auth::User, AuthRefusal> require_auth(AppState& state, const Headers& headers) {
  refresh_users(state);
  auto user = auth::check_auth(state.users, headers, *state.clock);
  if (!user) return AuthRefusal{std::string(kUnauthorized), 401};
  if (!user_can_access_current_project(state, *user)) {
    return AuthRefusal{std::string(kNoProjectAccess), 403};
  }
  return std::move(*user);
}

void refresh_users(AppState& state) {
  // The version is taken before the load, so a change while loading shows next time. The
  // settings are loaded under the users lock so that two refreshes never interleave; an
  // unchanged version keeps the list (and the lock is held only for the comparison).
  const auto version = auth::runner_config_version(state.state_root);
  state.users.with([&](std::vector<auth::User>& users) {
    if (version.stamp && state.users_version == version) return;
    auto config = auth::load_runner_config(state.state_root);
    // With no settings file both the list and its version stay, so the next refresh tries to load
    // again.
    if (auth::runner_config_exists(state.state_root)) {
      users = std::move(config.users);
      state.users_version = version;
    }
  });
}

bool user_can_run_workflow(const auth::User& user, const std::optional<std::string>& workflow_id) {
  if (user.role == auth::kRoleSuperAdmin || user.role == auth::kRoleAdmin) return true;
  // Must come before listed, which would answer false for an absent or empty list.
  if (!user.workflows || user.workflows->empty()) return true;
  if (!workflow_id) return false;
  return listed(user.workflows, *workflow_id);
}

bool user_can_access_current_project(const AppState& state, const auth::User& user) {
  if (user.role == auth::kRoleSuperAdmin) return true;
  if (!state.current_project) return true;
  // The opposite of the workflow rule: with a current project set, an absent or empty project list
  // denies access, to admins too.
  return listed(user.projects, *state.current_project);
}

bool may_run_tests(const auth::User& user) {
  return user.role == auth::kRoleExecutor || user.role == auth::kRoleAdmin || user.role == auth::kRoleSuperAdmin;
}

}  // namespace web
