/*
 * Lists, creates, changes and deletes the instance's accounts, applying the caller's rights on top
 * of shared account operations. Checks that need only the request come first; rules that depend on
 * the stored account are handed to accounts::update and accounts::remove as callbacks, which
 * return a refusal text or nothing. Failures of those two operations become HTTP answers in
 * change_refusal. After a successful password change or deletion, the password failures counted
 * for that name are cleared.
 */
#include "launcher/users.h"

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "accounts/account_changes.h"
#include "admin/admin_access.h"
#include "admin/users.h"
#include "common/error.h"
#include "common/json.h"
#include "common/json_write.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/user.h"
#include "dashboard/access.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "signin/login_rate_limit.h"

namespace launcher {
namespace {

using admin::is_admin_role;
using admin::is_super_admin_role;
using net::Response;

// A refusal in the same success-and-message form as the confirmations, with success false.
Response refused(std::uint16_t status, std::string_view message) { return simple(status, false, message); }

// The answer to a failed change or deletion of an account; `last_super_admin` is the
// operation's own break-glass text.
Response change_refusal(const accounts::AccountError& e, std::string_view last_super_admin) {
  using accounts::Failure;
  switch (e.failure) {
    case Failure::kSetAside: {
      // Restated as an unreadable-settings save error, so that it gets the same answer as a save
      // that failed for this reason.
      config::ConfigSaveError set_aside;
      set_aside.kind = config::ConfigSaveError::Kind::kUnreadable;
      return save_refused(set_aside);
    }
    case Failure::kNotFound:
      return refused(404, config::kUserNotFound);
    case Failure::kForbidden:
      return refused(403, e.reason);
    case Failure::kLastSuperAdmin:
      return refused(409, last_super_admin);
    case Failure::kNotSaved:
      return save_refused(e.save);
    // Failures not named above are answered as a failed password hash.
    default:
      return err(500, admin::kHashFailed);
  }
}

// Launcher-created accounts get no workflow list.
std::optional<std::vector<std::string>> no_workflows(std::string_view, const std::vector<std::string>&) {
  // Given to admin::create_user as its workflow callback; it ignores both arguments and yields no
  // list.
  return std::nullopt;
}

}  // namespace

net::Async<Response> api_list_users(LauncherCall<> call) {
  common::Json list = common::Json::array();
  // Sends the public view from info() and not the stored account record.
  for (const auto& u : call.state->settings->load_runner_config(call.state->root).users)
    list.push_back(to_json(u.info()));
  co_return Response::json(200, common::compact(list));
}

net::Async<Response> api_create_user(LauncherCall<net::ObjectJson<admin::CreateUserRequest>> call) {
  // Passes the caller's role and whitelist along with this server's own wording for a grant
  // outside that whitelist.
  const admin::Creator creator{call.caller.role, call.caller.projects, kGrantOnlyOwnProjects};
  co_return admin::create_user(call.body.value, false, *call.state->settings, call.state->root, creator, no_workflows)
      .to_response();
}

net::Async<Response> api_update_user(LauncherCall<net::ObjectJson<admin::UpdateUserRequest>> call) {
  auto target_name = call.params.decoded("username");
  // A name that cannot be decoded is refused before the settings are touched.
  if (!target_name) co_return target_name.error().to_response();
  const LauncherState& state = *call.state;
  const config::User& caller = call.caller;
  // Owns the decoded name and the request body, but refers to state and caller inside the call. It
  // must therefore finish before this coroutine does, as it does by running in the return
  // statement.
  auto work = [&state, &caller, name = std::move(target_name).value(), req = std::move(call.body.value)]() -> Response {
    if (req.role && !config::is_valid_role(*req.role)) return refused(400, admin::kBadRole);
    const admin::ProjectList projects = admin::project_list(req.projects);
    if (projects.refused) return refused(400, admin::kBadProjects);
    // An empty password text means "leave it unchanged", the same as a missing one.
    const bool sets_password = req.password && !req.password->empty();
    if (sets_password && name == caller.username) return refused(403, admin::kOwnPassword);

    const bool caller_super = is_super_admin_role(caller.role);
    // Judges the stored target and writes to `changed` only after the last refusal, so a refused
    // edit leaves it untouched.
    accounts::Edit edit = [&](const config::User& target, config::User& changed) -> std::optional<std::string_view> {
      // Looks at both the requested and the current role: an admin can neither promote a user to
      // superAdmin nor demote an existing superAdmin.
      if ((req.role && is_super_admin_role(*req.role)) || is_super_admin_role(target.role)) {
        if (!caller_super) return admin::kOnlySuperModifiesSuper;
      }
      if (sets_password && target.approver && !caller_super) return admin::kOnlySuperResetsApprover;

      // A missing role keeps the stored one, and the resulting project list is worked out for that
      // final role.
      const std::string role = req.role.value_or(target.role);
      const auto new_projects = admin::resulting_projects(role, projects.names, target.projects);
      if (!caller_super) {
        // Compares the resulting values with the stored ones rather than testing whether the
        // fields were sent.
        if (name == caller.username && admin::changes_role_or_projects(target, role, new_projects)) {
          return admin::kOwnRoleOrProjects;
        }
        // Checked only when a list was sent; a request without projects grants nothing through
        // that field.
        if (projects.names && !admin::within_projects(caller.projects, *projects.names)) return kGrantOnlyOwnProjects;
      }
      changed.role = role;
      changed.projects = new_projects;
      // An account that ends up with an admin role loses its workflow list; for other roles the
      // list stays as stored.
      if (is_admin_role(role)) changed.workflows.reset();
      return std::nullopt;
    };
    const accounts::AccountChange change{sets_password ? req.password : std::nullopt, std::move(edit)};
    auto changed = accounts::update(*state.settings, state.root, name, change);
    if (!changed.ok()) return change_refusal(changed.error(), admin::kBreakGlassChange);
    // Done only after the update succeeded, so earlier failures do not count against the new
    // password.
    if (sets_password) signin::clear_password_failures(name);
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
  // Tests the role of the stored account that the removal passes in, so the rule needs no separate
  // load here.
  const accounts::RemovalCheck check = [&](const config::User& stored) -> std::optional<std::string_view> {
    if (is_super_admin_role(stored.role) && !is_super_admin_role(caller.role)) return admin::kOnlySuperDeletesSuper;
    return std::nullopt;
  };
  auto removed = accounts::remove(*call.state->settings, call.state->root, name, check);
  if (!removed.ok()) co_return change_refusal(removed.error(), admin::kBreakGlassDelete);
  // Keeps a later account of the same name from inheriting the failures of the deleted one.
  signin::clear_password_failures(name);
  co_return simple(200, true, admin::kUserDeleted);
}

}  // namespace launcher
