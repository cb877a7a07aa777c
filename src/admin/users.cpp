#include "admin/users.h"

#include <algorithm>
#include <exception>

#include "accounts/user_store.h"
#include "admin/admin_access.h"
#include "common/js_trim.h"
#include "common/password.h"
#include "common/utf8.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "dashboard/save_refusal.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/lenient_fields.h"
#include "net/login_rate_limit.h"
#include "net/refusal.h"
#include "tokens/session_token.h"

namespace admin {
namespace {

constexpr std::string_view kUserCreated = "User created.";
constexpr std::string_view kUsernameRequired = "Username is required.";
constexpr std::string_view kPasswordRequired = "Password is required.";
constexpr std::string_view kOnlySuperCreatesSuper = "Only a superAdmin can create another superAdmin.";
constexpr std::string_view kOnlySuperApprover = "Only a superAdmin can grant or revoke approver.";
constexpr std::string_view kUserListUnreadable = "The user list could not be read; nothing was saved.";
constexpr std::string_view kUsernameTaken = "Username already exists.";
constexpr std::string_view kSaveUserFailed = "Could not save the user.";

namespace fs = std::filesystem;
using net::Response;

UserOutcome refused(std::uint16_t status, std::string_view message) { return {status, {false, std::string(message)}}; }
Response answer(std::uint16_t status, bool success, std::string_view message) {
  return simple(status, success, std::string(message));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) common::next_code_point(text, pos);
  return n;
}

bool on_list(const std::optional<std::vector<std::string>>& list, std::string_view name) {
  return list && std::find(list->begin(), list->end(), name) != list->end();
}

// The projects added to or removed from `before` by `after`.
std::vector<std::string> changed_projects(const std::vector<std::string>& before,
                                          const std::vector<std::string>& after) {
  std::vector<std::string> out;
  for (const auto& p : after) {
    if (std::find(before.begin(), before.end(), p) == before.end()) out.push_back(p);
  }
  for (const auto& p : before) {
    if (std::find(after.begin(), after.end(), p) == after.end()) out.push_back(p);
  }
  return out;
}

// The grant rule of the dashboard: admins and superAdmins get no list; executors and
// viewers this project's requested workflows.
GrantRule dashboard_grants(config::Settings& settings, const fs::path& project) {
  return [&settings, project](std::string_view role,
                              const std::vector<std::string>& requested) -> std::optional<std::vector<std::string>> {
    if (is_admin_role(role)) return std::nullopt;
    return merge_project_workflows({}, requested, current_project_workflow_ids(settings, project));
  };
}

// A change of the account named `name`: under the settings write lock and then the
// dashboard's user list (reloaded first), with a set-aside settings file refused (503)
// and a missing account answered "User not found."; `change` sees the list as it was and
// replaces the dashboard's list once its save succeeded.
using AccountChange = std::function<Response(std::vector<config::User>& list, const std::vector<config::User>& before,
                                             std::size_t index)>;
Response change_accounts(dashboard::AppState& state, const std::string& name, const AccountChange& change) {
  const auto settings_lock = state.settings->config_write();
  dashboard::refresh_users(state);
  if (state.settings->load_runner_config(state.state_root).unreadable)
    return net::Refusal::settings_set_aside().to_response();
  return state.users.with([&](std::vector<config::User>& list) -> Response {
    const std::vector<config::User> before = list;
    const auto found =
        std::find_if(before.begin(), before.end(), [&](const config::User& u) { return u.username == name; });
    if (found == before.end()) return answer(200, false, config::kUserNotFound);
    return change(list, before, static_cast<std::size_t>(found - before.begin()));
  });
}

}  // namespace

bool within_projects(const std::optional<std::vector<std::string>>& whitelist, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return on_list(whitelist, n); });
}

std::optional<std::vector<std::string>> resulting_projects(std::string_view role,
                                                           const std::optional<std::vector<std::string>>& given,
                                                           const std::optional<std::vector<std::string>>& stored) {
  if (is_super_admin_role(role)) return std::nullopt;
  if (given) return given;
  return stored.value_or(std::vector<std::string>{});
}

bool changes_role_or_projects(const config::User& stored, std::string_view role,
                              const std::optional<std::vector<std::string>>& projects) {
  return role != stored.role ||
         projects.value_or(std::vector<std::string>{}) != stored.projects.value_or(std::vector<std::string>{});
}

ProjectList project_list(const std::optional<common::Json>& value) {
  if (!value || value->is_null()) return {};
  if (!value->is_array()) return {std::nullopt, true};
  std::vector<std::string> names;
  for (const auto& item : *value) {
    if (!item.is_string()) return {std::nullopt, true};
    names.push_back(item.get<std::string>());
  }
  return {std::move(names), false};
}

std::set<std::string> current_project_workflow_ids(config::Settings& settings, const fs::path& project) {
  std::set<std::string> ids;
  for (const auto& w : settings.load_velmora(project).workflows) ids.insert(w.id);
  return ids;
}

std::vector<std::string> merge_project_workflows(const std::vector<std::string>& existing,
                                                 const std::vector<std::string>& requested,
                                                 const std::set<std::string>& project_ids) {
  std::vector<std::string> out;
  for (const auto& id : existing) {
    if (!project_ids.contains(id)) out.push_back(id);
  }
  for (const auto& id : requested) {
    if (project_ids.contains(id) && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

std::optional<UserOutcome> list_refusal(const std::vector<config::User>& users, std::string_view username) {
  const bool taken =
      std::any_of(users.begin(), users.end(), [&](const config::User& u) { return u.username == username; });
  if (taken) return refused(409, kUsernameTaken);
  return std::nullopt;
}

UserOutcome store_new_user(config::Settings& settings, const fs::path& state_root, const config::User& user) {
  const auto lock = settings.config_write();
  auto config = settings.load_runner_config(state_root);
  if (!config::runner_config_exists(state_root)) return refused(503, kUserListUnreadable);
  if (auto taken = list_refusal(config.users, user.username)) return *taken;
  config.users.push_back(user);
  auto saved = settings.save_runner_config(state_root, config);
  if (!saved.ok()) {
    const auto refusal = dashboard::save_error_refusal(saved.error());
    return refused(refusal.code(), refusal.text());
  }
  return {201, {true, std::string(kUserCreated)}};
}

UserOutcome create_user(const CreateUserRequest& request, bool approver,
                        const std::optional<std::vector<config::User>>& users, config::Settings& settings,
                        const fs::path& state_root, const Creator& caller, const GrantRule& grant) {
  const std::string username(common::js_trim(request.username));
  if (username.empty()) return refused(400, kUsernameRequired);
  if (scalar_count(username) > config::kMaxUsernameChars) return refused(400, config::kUsernameTooLong);
  if (request.password.empty()) return refused(400, kPasswordRequired);
  if (!config::is_valid_role(request.role)) return refused(400, kBadRole);
  const ProjectList projects = project_list(request.projects);
  if (projects.refused) return refused(400, kBadProjects);
  const std::vector<std::string> project_names = projects.names.value_or(std::vector<std::string>{});
  if (is_super_admin_role(request.role) && !is_super_admin_role(caller.role))
    return refused(403, kOnlySuperCreatesSuper);
  if (!is_super_admin_role(caller.role) && !within_projects(caller.projects, project_names)) {
    return refused(403, caller.outside_grant);
  }

  std::vector<config::User> known;
  if (users) {
    known = *users;
  } else {
    known = settings.load_runner_config(state_root).users;
    if (!config::runner_config_exists(state_root)) return refused(503, kUserListUnreadable);
  }
  if (auto taken = list_refusal(known, username)) return *taken;

  std::string hash;
  try {
    hash = common::hash_password(request.password);
  } catch (...) {
    return refused(500, kHashFailed);
  }

  config::User user;
  user.username = username;
  user.password = std::move(hash);
  user.role = request.role;
  user.approver = approver;
  if (!is_super_admin_role(request.role)) user.projects = project_names;
  user.workflows = grant(request.role, request.workflows.value_or(std::vector<std::string>{}));
  // No remembered git credentials: the map stays absent, and so does its key in the file.
  user.auth_source = "local";
  user.session_stamp = tokens::new_session_stamp();
  try {
    return store_new_user(settings, state_root, user);
  } catch (...) {
    return refused(500, kSaveUserFailed);
  }
}

net::Async<Response> api_list_users(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  CallerWork work = [state](const config::User&) -> Response {
    common::Json list = common::Json::array();
    state->users.with([&](const std::vector<config::User>& users) {
      for (const auto& u : users) list.push_back(to_json(u.info()));
    });
    return Response::json(200, common::compact(list));
  };
  co_return work(call.caller);
}

net::Async<Response> api_create_user(dashboard::Call<net::ObjectJson<CreateUserRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  CallerWork work = [state, req = std::move(call.body.value)](const config::User& caller) -> Response {
    const bool approver = req.approver.value_or(false);
    if (approver && !is_super_admin_role(caller.role)) return answer(403, false, kOnlySuperApprover);
    const UserOutcome outcome =
        create_user(req, approver, std::nullopt, *state->settings, state->state_root,
                    Creator{caller.role, caller.projects}, dashboard_grants(*state->settings, state->project_dir));
    if (outcome.body.success) dashboard::refresh_users(*state);
    return outcome.to_response();
  };
  co_return work(call.caller);
}

net::Async<Response> api_update_user(dashboard::Call<net::ObjectJson<UpdateUserRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto target_name = call.params.decoded("username");
  if (!target_name) co_return target_name.error().to_response();
  CallerWork work = [state, name = std::move(target_name).value(),
                     req = std::move(call.body.value)](const config::User& caller) -> Response {
    if (req.role && !config::is_valid_role(*req.role)) return answer(200, false, kBadRole);
    const ProjectList projects = project_list(req.projects);
    if (projects.refused) return answer(400, false, kBadProjects);
    const bool sets_password = req.password && !req.password->empty();
    if (name == caller.username && sets_password) return answer(403, false, kOwnPassword);
    std::optional<std::string> hash;
    if (sets_password) {
      try {
        hash = common::hash_password(*req.password);
      } catch (...) {
        return net::Refusal::status(500).to_response();
      }
    }

    return change_accounts(
        *state, name,
        [&](std::vector<config::User>& list, const std::vector<config::User>& before, std::size_t index) -> Response {
          const config::User& target = before[index];
          const bool caller_super = is_super_admin_role(caller.role);
          if ((req.role && is_super_admin_role(*req.role)) || is_super_admin_role(target.role)) {
            if (!caller_super) return answer(403, false, kOnlySuperModifiesSuper);
          }
          const bool approver = req.approver.value_or(target.approver);
          if (approver != target.approver && !caller_super) return answer(403, false, kOnlySuperApprover);
          if (sets_password && approver && !caller_super) return answer(403, false, kOnlySuperResetsApprover);

          const std::string role = req.role.value_or(target.role);
          const auto new_projects = resulting_projects(role, projects.names, target.projects);
          if (!caller_super) {
            const auto target_projects = target.projects.value_or(std::vector<std::string>{});
            const auto resulting = new_projects.value_or(std::vector<std::string>{});
            if (name == caller.username && changes_role_or_projects(target, role, new_projects)) {
              return answer(403, false, kOwnRoleOrProjects);
            }
            if (!within_projects(caller.projects, target_projects)) return answer(403, false, kOutsideOwnProjects);
            if (!within_projects(caller.projects, changed_projects(target_projects, resulting))) {
              return answer(403, false, kGrantOutsideOwnProjects);
            }
          }

          std::vector<config::User> after = before;
          config::User& changed = after[index];
          changed.role = role;
          if (hash) changed.password = *hash;
          if (config::breaks_glass(before, after)) return answer(409, false, kBreakGlassChange);

          changed.approver = approver;
          if (hash) changed.session_stamp = tokens::new_session_stamp();
          changed.projects = new_projects;
          if (is_admin_role(role)) {
            changed.workflows.reset();
          } else if (req.workflows) {
            changed.workflows =
                merge_project_workflows(target.workflows.value_or(std::vector<std::string>{}), *req.workflows,
                                        current_project_workflow_ids(*state->settings, state->project_dir));
          } else if (!changed.workflows) {
            changed.workflows = std::vector<std::string>{};
          }
          auto saved = accounts::save_users_to_runner(*state->settings, state->state_root, after);
          if (!saved.ok()) return dashboard::save_refusal(saved.error());
          list = std::move(after);
          if (hash) net::clear_password_failures(name);
          return answer(200, true, kUserUpdated);
        });
  };
  co_return work(call.caller);
}

net::Async<Response> api_delete_user(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto target_name = call.params.decoded("username");
  if (!target_name) co_return target_name.error().to_response();
  CallerWork work = [state, name = std::move(target_name).value()](const config::User& caller) -> Response {
    if (name == caller.username) return answer(200, false, kDeleteSelf);
    return change_accounts(
        *state, name,
        [&](std::vector<config::User>& list, const std::vector<config::User>& before, std::size_t index) -> Response {
          const config::User* found = &before[index];
          const bool caller_super = is_super_admin_role(caller.role);
          if (is_super_admin_role(found->role) && !caller_super) return answer(403, false, kOnlySuperDeletesSuper);
          if (!caller_super &&
              !within_projects(caller.projects, found->projects.value_or(std::vector<std::string>{}))) {
            return answer(403, false, kOutsideOwnProjects);
          }
          std::vector<config::User> after;
          for (const auto& u : before) {
            if (u.username != name) after.push_back(u);
          }
          if (config::breaks_glass(before, after)) return answer(409, false, kBreakGlassDelete);
          auto saved = accounts::save_users_to_runner(*state->settings, state->state_root, after);
          if (!saved.ok()) return dashboard::save_refusal(saved.error());
          list = std::move(after);
          net::clear_password_failures(name);
          return answer(200, true, kUserDeleted);
        });
  };
  co_return work(call.caller);
}

}  // namespace admin

common::Result<admin::CreateUserRequest> common::Decoder<admin::CreateUserRequest>::decode(const common::Json& v,
                                                                                           const Context& cx,
                                                                                           const std::string& path) {
  auto o = common::Object::open(v, "CreateUserRequest", cx, path);
  if (!o.ok()) return std::move(o).error();
  admin::CreateUserRequest r;
  r.username = net::lenient_field(*o, "username", net::string_or_empty);
  r.password = net::lenient_field(*o, "password", net::string_or_empty);
  r.role = net::lenient_field(*o, "role", net::string_or_empty);
  r.projects = net::lenient_field(*o, "projects", net::present_as_value);
  r.workflows = net::lenient_field(*o, "workflows", net::strings_or_none);
  r.approver = net::lenient_field(*o, "approver", net::bool_or_none);
  return r;
}

common::Result<admin::UpdateUserRequest> common::Decoder<admin::UpdateUserRequest>::decode(const common::Json& v,
                                                                                           const Context& cx,
                                                                                           const std::string& path) {
  auto o = common::Object::open(v, "UpdateUserRequest", cx, path);
  if (!o.ok()) return std::move(o).error();
  admin::UpdateUserRequest r;
  const auto text_when_present = [&](std::string_view key) -> std::optional<std::string> {
    if (o->find(key) == nullptr) return std::nullopt;
    return net::string_or_empty(*o->find(key));
  };
  r.password = text_when_present("password");
  r.role = text_when_present("role");
  r.projects = net::lenient_field(*o, "projects", net::present_as_value);
  r.workflows = net::lenient_field(*o, "workflows", net::strings_or_none);
  r.approver = net::lenient_field(*o, "approver", net::bool_or_none);
  return r;
}
