/*
 * Lists, creates, edits and deletes dashboard accounts, and decides what a caller may do to
 * another account. Creation checks the request first and then writes through the accounts module,
 * after which the shared user list is refreshed. Edits and deletions go through that shared list,
 * which is given a callback that judges the stored account. Callers who are not superAdmin are
 * held to their own projects in each of these changes. A role without a project or workflow list
 * is stored with no list at all, which differs from an empty one.
 */
#include "admin/users.h"

#include <algorithm>

#include "accounts/accounts.h"
#include "admin/admin_access.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "dashboard/save_refusal.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/lenient_fields.h"
#include "net/refusal.h"
#include "signin/login_rate_limit.h"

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

// A missing list contains nothing, so a caller without a project list is not treated as having
// every project.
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
  // Holds `settings` by reference, so the rule must not outlive it; the project path is copied.
  // Starting the merge from an empty list drops requested ids that are not workflows of this
  // project.
  return [&settings, project](std::string_view role,
                              const std::vector<std::string>& requested) -> std::optional<std::vector<std::string>> {
    if (is_admin_role(role)) return std::nullopt;
    return merge_project_workflows({}, requested, current_project_workflow_ids(settings, project));
  };
}

// The answer to a failed change or deletion of an account; `last_super_admin` is the
// operation's own break-glass text.
Response change_refusal(const accounts::AccountError& e, std::string_view last_super_admin) {
  using accounts::Failure;
  // An unknown user is answered with HTTP 200 and success false, unlike the refusals over rights,
  // which use 403. A forbidden change carries the text that the edit or removal callback returned.
  switch (e.failure) {
    case Failure::kHashFailed:
      return net::Refusal::status(500).to_response();
    case Failure::kSetAside:
      return net::Refusal::settings_set_aside().to_response();
    case Failure::kNotFound:
      return answer(200, false, config::kUserNotFound);
    case Failure::kForbidden:
      return answer(403, false, e.reason);
    case Failure::kLastSuperAdmin:
      return answer(409, false, last_super_admin);
    case Failure::kNotSaved:
      return dashboard::save_refusal(e.save);
    default:
      return net::Refusal::status(500).to_response();
  }
}

// The answer to a failed creation.
UserOutcome creation_refusal(const accounts::AccountError& e) {
  using accounts::Failure;
  switch (e.failure) {
    case Failure::kNoUsername:
      return refused(400, kUsernameRequired);
    case Failure::kUsernameTooLong:
      return refused(400, config::kUsernameTooLong);
    case Failure::kNoPassword:
      return refused(400, kPasswordRequired);
    case Failure::kBadRole:
      return refused(400, kBadRole);
    case Failure::kNoSettings:
      return refused(503, kUserListUnreadable);
    case Failure::kTaken:
      return refused(409, kUsernameTaken);
    case Failure::kHashFailed:
      return refused(500, kHashFailed);
    // The save error brings its own status code and text, so both are passed on in place of a
    // fixed message.
    case Failure::kNotSaved: {
      const auto refusal = dashboard::save_error_refusal(e.save);
      return refused(refusal.code(), refusal.text());
    }
    default:
      return refused(500, kSaveUserFailed);
  }
}

}  // namespace

// An empty `names` is within any whitelist, even a missing one, so an account without projects
// passes for every caller.
bool within_projects(const std::optional<std::vector<std::string>>& whitelist, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& n) { return on_list(whitelist, n); });
}

// A superAdmin has no project list. For other roles a given list wins, even an empty one, then the
// stored list; with neither, the result is an empty list, so a demoted superAdmin starts with no
// projects.
std::optional<std::vector<std::string>> resulting_projects(std::string_view role,
                                                           const std::optional<std::vector<std::string>>& given,
                                                           const std::optional<std::vector<std::string>>& stored) {
  if (is_super_admin_role(role)) return std::nullopt;
  if (given) return given;
  return stored.value_or(std::vector<std::string>{});
}

// A missing list and an empty one count as equal, so sending [] for an account without a list is
// no change. Lists are compared in order, so {a, b} and {b, a} differ.
bool changes_role_or_projects(const config::User& stored, std::string_view role,
                              const std::optional<std::vector<std::string>>& projects) {
  return role != stored.role ||
         projects.value_or(std::vector<std::string>{}) != stored.projects.value_or(std::vector<std::string>{});
}

// Keeps three cases apart: absent or null gives no names, an array of strings gives its names, and
// anything else is refused. One item that is not a string refuses the whole list rather than being
// dropped, so a partial list is never stored.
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

// Read from the project's file on each call, so a grant is measured against the workflows that
// exist at that moment.
std::set<std::string> current_project_workflow_ids(config::Settings& settings, const fs::path& project) {
  std::set<std::string> ids;
  for (const auto& w : settings.load_velmora(project).workflows) ids.insert(w.id);
  return ids;
}

// Replaces only this project's share of a workflow list. With existing {x, a}, requested {b, z}
// and project ids {a, b} the result is {x, b}: x belongs elsewhere and stays, a was not requested
// again, and z is unknown here. Repeated requests are added once.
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

// Leaves the right to grant `approver` to the caller of this function, which must have checked it;
// api_create_user does so. The caller's role and projects are checked here, before anything is
// written.
UserOutcome create_user(const CreateUserRequest& request, bool approver, config::Settings& settings,
                        const fs::path& state_root, const Creator& caller, const GrantRule& grant) {
  accounts::NewAccount account{request.username, request.password, request.role, approver, {}, {}};
  // Checked first, so a malformed request gets its 400 before any refusal over rights, and the
  // role is already checked when the rules below use it.
  if (auto bad = accounts::check_new(account)) return creation_refusal(accounts::AccountError{*bad, {}, {}});
  const ProjectList projects = project_list(request.projects);
  if (projects.refused) return refused(400, kBadProjects);
  const std::vector<std::string> project_names = projects.names.value_or(std::vector<std::string>{});
  if (is_super_admin_role(request.role) && !is_super_admin_role(caller.role))
    return refused(403, kOnlySuperCreatesSuper);
  // An omitted project list counts as empty and passes, so an admin can create an account that has
  // no projects yet.
  if (!is_super_admin_role(caller.role) && !within_projects(caller.projects, project_names)) {
    return refused(403, caller.outside_grant);
  }
  // For a new superAdmin the field stays unset and any projects sent are ignored, in line with
  // resulting_projects.
  if (!is_super_admin_role(request.role)) account.projects = project_names;
  // The rule decides between no list and an empty one, so a role that needs a list gets one even
  // when the request names no workflows.
  account.workflows = grant(request.role, request.workflows.value_or(std::vector<std::string>{}));
  auto created = accounts::create(settings, state_root, account);
  if (!created.ok()) return creation_refusal(created.error());
  return {201, {true, std::string(kUserCreated)}};
}

net::Async<Response> api_list_users(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  common::Json list = common::Json::array();
  // The answer is built inside the callback, while the user list is at hand; each entry comes from
  // info(), not from the whole record.
  state->users.with([&](const std::vector<config::User>& users) {
    for (const auto& u : users) list.push_back(to_json(u.info()));
  });
  co_return Response::json(200, common::compact(list));
}

net::Async<Response> api_create_user(dashboard::Call<net::ObjectJson<CreateUserRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const config::User& caller = call.caller;
  const CreateUserRequest req = std::move(call.body.value);
  const bool approver = req.approver.value_or(false);
  if (approver && !is_super_admin_role(caller.role)) co_return answer(403, false, kOnlySuperApprover);
  const UserOutcome outcome =
      create_user(req, approver, *state->settings, state->state_root, Creator{caller.role, caller.projects},
                  dashboard_grants(*state->settings, state->project_dir));
  // accounts::create is given the settings and not the shared list, so that list is refreshed
  // here. A refused creation changed nothing and skips it.
  if (outcome.body.success) dashboard::refresh_users(*state);
  co_return outcome.to_response();
}

// Checks that need only the request run up front. Those that depend on the target's role, projects
// or approver flag wait for the edit callback, which sees the stored account.
net::Async<Response> api_update_user(dashboard::Call<net::ObjectJson<UpdateUserRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto target_name = call.params.decoded("username");
  if (!target_name) co_return target_name.error().to_response();
  const std::string name = std::move(target_name).value();
  const config::User& caller = call.caller;
  const UpdateUserRequest req = std::move(call.body.value);
  if (req.role && !config::is_valid_role(*req.role)) co_return answer(200, false, kBadRole);
  const ProjectList projects = project_list(req.projects);
  if (projects.refused) co_return answer(400, false, kBadProjects);
  // An empty password means "leave it as it is", as a form with a blank field would send it.
  const bool sets_password = req.password && !req.password->empty();
  if (name == caller.username && sets_password) co_return answer(403, false, kOwnPassword);

  // Returning a text refuses the change; nullopt accepts it. `changed` is written only after the
  // last check, so a refusal leaves it untouched. The lambda refers to this handler's locals and
  // must be used before the handler ends.
  accounts::Edit edit = [&](const config::User& target, config::User& changed) -> std::optional<std::string_view> {
    const bool caller_super = is_super_admin_role(caller.role);
    // Covers both directions: making someone a superAdmin and touching an account that already is
    // one.
    if ((req.role && is_super_admin_role(*req.role)) || is_super_admin_role(target.role)) {
      if (!caller_super) return kOnlySuperModifiesSuper;
    }
    const bool approver = req.approver.value_or(target.approver);
    if (approver != target.approver && !caller_super) return kOnlySuperApprover;
    // The previous check has stopped other callers from altering the flag, so here `approver`
    // equals the stored value and clearing it in the same request is no way round.
    if (sets_password && approver && !caller_super) return kOnlySuperResetsApprover;

    const std::string role = req.role.value_or(target.role);
    const auto new_projects = resulting_projects(role, projects.names, target.projects);
    if (!caller_super) {
      const auto target_projects = target.projects.value_or(std::vector<std::string>{});
      const auto resulting = new_projects.value_or(std::vector<std::string>{});
      // Comes before the project checks, so people editing their own account get the message about
      // that. Sending the same role and projects again is allowed.
      if (name == caller.username && changes_role_or_projects(target, role, new_projects)) return kOwnRoleOrProjects;
      if (!within_projects(caller.projects, target_projects)) return kOutsideOwnProjects;
      // The target's present projects have already passed, so what fails here is an addition. A
      // caller with {a, b} who changes {a} to {a, c} is refused because of c.
      if (!within_projects(caller.projects, changed_projects(target_projects, resulting))) {
        return kGrantOutsideOwnProjects;
      }
    }

    changed.role = role;
    changed.approver = approver;
    changed.projects = new_projects;
    // Roles with admin rights carry no workflow list. For the others a requested list replaces
    // this project's part only, and a missing list becomes an empty one, so no such account is
    // left without a list.
    if (is_admin_role(role)) {
      changed.workflows.reset();
    } else if (req.workflows) {
      changed.workflows = merge_project_workflows(target.workflows.value_or(std::vector<std::string>{}), *req.workflows,
                                                  current_project_workflow_ids(*state->settings, state->project_dir));
    } else if (!changed.workflows) {
      changed.workflows = std::vector<std::string>{};
    }
    return std::nullopt;
  };
  // The password is passed on only when one was really given, so a blank field cannot replace the
  // present one.
  const accounts::AccountChange change{sets_password ? req.password : std::nullopt, std::move(edit)};
  auto changed = state->users.update(*state->settings, state->state_root, name, change);
  if (!changed.ok()) co_return change_refusal(changed.error(), kBreakGlassChange);
  // Done only after the change is accepted, so failures counted against the old password do not
  // hinder signing in with the new one.
  if (sets_password) signin::clear_password_failures(name);
  co_return answer(200, true, kUserUpdated);
}

net::Async<Response> api_delete_user(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto target_name = call.params.decoded("username");
  if (!target_name) co_return target_name.error().to_response();
  const std::string name = std::move(target_name).value();
  const config::User& caller = call.caller;
  // Refused before the account is looked up, whatever the caller's role.
  if (name == caller.username) co_return answer(200, false, kDeleteSelf);
  // Judges the account as it is found at removal. A caller who is not superAdmin must hold all of
  // its projects; sharing one is not enough.
  accounts::RemovalCheck check = [&](const config::User& found) -> std::optional<std::string_view> {
    const bool caller_super = is_super_admin_role(caller.role);
    if (is_super_admin_role(found.role) && !caller_super) return kOnlySuperDeletesSuper;
    if (!caller_super && !within_projects(caller.projects, found.projects.value_or(std::vector<std::string>{}))) {
      return kOutsideOwnProjects;
    }
    return std::nullopt;
  };
  auto removed = state->users.remove(*state->settings, state->state_root, name, check);
  if (!removed.ok()) co_return change_refusal(removed.error(), kBreakGlassDelete);
  // The failures are kept by name, so a later account of the same name does not inherit them.
  signin::clear_password_failures(name);
  co_return answer(200, true, kUserDeleted);
}

}  // namespace admin

// Only a body that cannot be opened as an object fails here. Single fields are read leniently, and
// create_user then refuses an unusable username, password or role with its own message.
common::Result<admin::CreateUserRequest> common::Decoder<admin::CreateUserRequest>::decode(const common::Json& v,
                                                                                           const Context& cx,
                                                                                           const std::string& path) {
  auto o = common::Object::open(v, "CreateUserRequest", cx, path);
  if (!o.ok()) return std::move(o).error();
  admin::CreateUserRequest r;
  r.username = net::lenient_field(*o, "username", net::string_or_empty);
  r.password = net::lenient_field(*o, "password", net::string_or_empty);
  r.role = net::lenient_field(*o, "role", net::string_or_empty);
  // Kept as raw JSON so that project_list can refuse a wrong type instead of reading it as no
  // list.
  r.projects = net::lenient_field(*o, "projects", net::present_as_value);
  r.workflows = net::lenient_field(*o, "workflows", net::strings_or_none);
  r.approver = net::lenient_field(*o, "approver", net::bool_or_none);
  return r;
}

// Unlike a creation, an update must tell a key that is absent from one that is empty, since absent
// means "keep the stored value".
common::Result<admin::UpdateUserRequest> common::Decoder<admin::UpdateUserRequest>::decode(const common::Json& v,
                                                                                           const Context& cx,
                                                                                           const std::string& path) {
  auto o = common::Object::open(v, "UpdateUserRequest", cx, path);
  if (!o.ok()) return std::move(o).error();
  admin::UpdateUserRequest r;
  // A present key always yields a value, so an empty role reaches the role check in
  // api_update_user instead of passing as no change.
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
