#include "launcher/users.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "admin/admin_access.h"
#include "admin/users.h"
#include "common/error.h"
#include "common/json.h"
#include "common/json_write.h"
#include "common/password.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/user.h"
#include "dashboard/access.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/login_rate_limit.h"
#include "tokens/session_token.h"

namespace launcher {
namespace {

using admin::is_admin_role;
using admin::is_super_admin_role;
using net::Response;
namespace admin = admin;

Response refused(std::uint16_t status, std::string_view message) { return simple(status, false, message); }

// One read-modify-write of the account named `name` under the settings write lock: a
// settings file that was set aside is refused (503) rather than read as an empty list,
// and a name no account has answers 404. `change` gets the list as loaded and the index
// of the first account of that name; it either refuses (nothing is saved) or gives the
// list to store. Answers the refusal, or nothing once the list was saved.
using UsersChange = std::function<common::Result<std::vector<config::User>, Response>(
    const std::vector<config::User>& before, std::size_t index)>;
std::optional<Response> change_users(const LauncherState& state, const std::string& name, const UsersChange& change) {
  const auto lock = state.settings->config_write();
  config::RunnerConfig config = state.settings->load_runner_config(state.root);
  if (config.unreadable) {
    config::ConfigSaveError set_aside;
    set_aside.kind = config::ConfigSaveError::Kind::kUnreadable;
    return save_refused(set_aside);
  }
  const auto& users = config.users;
  const auto found =
      std::find_if(users.begin(), users.end(), [&](const config::User& u) { return u.username == name; });
  if (found == users.end()) return refused(404, config::kUserNotFound);
  auto after = change(users, static_cast<std::size_t>(found - users.begin()));
  if (!after.ok()) return std::move(after).error();
  config.users = std::move(after).value();
  auto saved = state.settings->save_runner_config(state.root, config);
  if (!saved.ok()) return save_refused(saved.error());
  return std::nullopt;
}

// Launcher-created accounts get no workflow list.
std::optional<std::vector<std::string>> no_workflows(std::string_view, const std::vector<std::string>&) {
  return std::nullopt;
}

}  // namespace

net::Async<Response> api_list_users(LauncherCall<> call) {
  common::Json list = common::Json::array();
  for (const auto& u : call.state->settings->load_runner_config(call.state->root).users)
    list.push_back(to_json(u.info()));
  co_return Response::json(200, common::compact(list));
}

net::Async<Response> api_create_user(LauncherCall<net::ObjectJson<admin::CreateUserRequest>> call) {
  const std::vector<config::User> users = call.state->settings->load_runner_config(call.state->root).users;
  const admin::Creator creator{call.caller.role, call.caller.projects, kGrantOnlyOwnProjects};
  co_return admin::create_user(call.body.value, false, users, *call.state->settings, call.state->root, creator,
                               no_workflows)
      .to_response();
}

net::Async<Response> api_update_user(LauncherCall<net::ObjectJson<admin::UpdateUserRequest>> call) {
  auto target_name = call.params.decoded("username");
  if (!target_name) co_return target_name.error().to_response();
  const LauncherState& state = *call.state;
  const config::User& caller = call.caller;
  auto work = [&state, &caller, name = std::move(target_name).value(), req = std::move(call.body.value)]() -> Response {
    if (req.role && !config::is_valid_role(*req.role)) return refused(400, admin::kBadRole);
    const admin::ProjectList projects = admin::project_list(req.projects);
    if (projects.refused) return refused(400, admin::kBadProjects);
    const bool sets_password = req.password && !req.password->empty();
    if (sets_password && name == caller.username) return refused(403, admin::kOwnPassword);
    std::optional<std::string> hash;
    if (sets_password) {
      try {
        hash = common::hash_password(*req.password);
      } catch (...) {
        return err(500, admin::kHashFailed);
      }
    }

    const bool caller_super = is_super_admin_role(caller.role);
    UsersChange change = [&](const std::vector<config::User>& before,
                             std::size_t index) -> common::Result<std::vector<config::User>, Response> {
      const config::User& target = before[index];
      if ((req.role && is_super_admin_role(*req.role)) || is_super_admin_role(target.role)) {
        if (!caller_super) return refused(403, admin::kOnlySuperModifiesSuper);
      }
      if (hash && target.approver && !caller_super) return refused(403, admin::kOnlySuperResetsApprover);

      const std::string role = req.role.value_or(target.role);
      const auto new_projects = admin::resulting_projects(role, projects.names, target.projects);
      if (!caller_super) {
        if (name == caller.username && admin::changes_role_or_projects(target, role, new_projects)) {
          return refused(403, admin::kOwnRoleOrProjects);
        }
        if (projects.names && !admin::within_projects(caller.projects, *projects.names)) {
          return refused(403, kGrantOnlyOwnProjects);
        }
      }

      std::vector<config::User> after = before;
      config::User& changed = after[index];
      changed.role = role;
      if (hash) {
        changed.password = *hash;
        changed.session_stamp = tokens::new_session_stamp();
      }
      changed.projects = new_projects;
      if (is_admin_role(role)) changed.workflows.reset();
      if (config::breaks_glass(before, after)) return refused(409, admin::kBreakGlassChange);
      return after;
    };
    if (auto refusal = change_users(state, name, change)) return std::move(*refusal);
    if (hash) net::clear_password_failures(name);
    return simple(200, true, admin::kUserUpdated);
  };
  co_return work();
}

net::Async<Response> api_delete_user(LauncherCall<> call) {
  auto target_name = call.params.decoded("username");
  if (!target_name) co_return target_name.error().to_response();
  const std::string& name = *target_name;
  const config::User& caller = call.caller;
  if (name == caller.username) co_return refused(400, admin::kDeleteSelf);
  UsersChange change = [&](const std::vector<config::User>& before,
                           std::size_t index) -> common::Result<std::vector<config::User>, Response> {
    if (is_super_admin_role(before[index].role) && !is_super_admin_role(caller.role)) {
      return refused(403, admin::kOnlySuperDeletesSuper);
    }
    std::vector<config::User> after;
    for (const auto& u : before) {
      if (u.username != name) after.push_back(u);
    }
    if (config::breaks_glass(before, after)) return refused(409, admin::kBreakGlassDelete);
    return after;
  };
  if (auto refusal = change_users(*call.state, name, change)) co_return std::move(*refusal);
  net::clear_password_failures(name);
  co_return simple(200, true, admin::kUserDeleted);
}

}  // namespace launcher
