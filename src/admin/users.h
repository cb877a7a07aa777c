// Account administration of the dashboard: list, create, change and delete the accounts
// of the instance settings, keeping the settings file and the dashboard's user list in
// step.
//
// Who may do what: superAdmin and admin callers only; only a superAdmin creates, changes
// or deletes a superAdmin, sets the approver flag or resets an approver's password. An
// admin works inside its own project whitelist: it grants and revokes only projects on
// that list, cannot change its own role or projects, and leaves accounts that reach other
// projects to a superAdmin. At least one local superAdmin with a password always remains
// (the break-glass rule). Workflow grants are edited for the dashboard's own project
// only; grants of other projects survive.
//
// The handlers decode, judge the caller and answer; the accounts themselves are changed
// by accounts/ (account_changes.h), change and delete through the dashboard's kept list.
// The handlers do their work on the blocking pool; `create_user` blocks (hashing, files)
// and is called there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "config/settings.h"
#include "config/user.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/answer_bodies.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"

namespace admin {

inline constexpr std::string_view kUserUpdated = "User updated.";
inline constexpr std::string_view kUserDeleted = "User deleted.";
inline constexpr std::string_view kBadRole = "Role must be superAdmin, admin, executor, or viewer.";
inline constexpr std::string_view kBadProjects = "Projects must be a list of project names.";
inline constexpr std::string_view kHashFailed = "Could not hash the password.";
inline constexpr std::string_view kOwnPassword =
    "Change your own password under Change password; it asks for the current one.";
inline constexpr std::string_view kOnlySuperModifiesSuper = "Only a superAdmin can modify a superAdmin.";
inline constexpr std::string_view kOnlySuperResetsApprover = "Only a superAdmin can reset an approver's password.";
inline constexpr std::string_view kBreakGlassChange =
    "At least one superAdmin must keep a local password (break-glass). Change blocked.";
inline constexpr std::string_view kDeleteSelf = "Cannot delete yourself.";
inline constexpr std::string_view kOnlySuperDeletesSuper = "Only a superAdmin can delete a superAdmin.";
inline constexpr std::string_view kBreakGlassDelete =
    "At least one superAdmin must keep a local password (break-glass). Deletion blocked.";
// The project scope of an admin who is not a superAdmin.
inline constexpr std::string_view kOutsideOwnProjects =
    "Only a superAdmin can change an account that reaches projects outside yours.";
inline constexpr std::string_view kGrantOutsideOwnProjects =
    "You can grant or revoke only projects on your own project list.";
inline constexpr std::string_view kOwnRoleOrProjects = "You cannot change your own role or projects.";

// The body of POST /api/admin/users.
struct CreateUserRequest {
  std::string username;
  std::string password;
  std::string role;
  std::optional<common::Json> projects;  // kept undecoded (project_list reads it)
  std::optional<std::vector<std::string>> workflows;
  std::optional<bool> approver;
};

// The body of PUT /api/admin/users/{username}; none leaves that part unchanged.
struct UpdateUserRequest {
  std::optional<std::string> password;
  std::optional<std::string> role;
  std::optional<common::Json> projects;
  std::optional<std::vector<std::string>> workflows;
  std::optional<bool> approver;
};

// A status with its {success, message} body.
struct UserOutcome {
  std::uint16_t status = 200;
  net::SimpleResponse body;
  net::Response to_response() const { return body.to_response(status); }
};

// The new account's `workflows`, from its role and the requested list.
using GrantRule = std::function<std::optional<std::vector<std::string>>(std::string_view role,
                                                                        const std::vector<std::string>& requested)>;

// The caller as the creation step sees it.
struct Creator {
  std::string role;
  std::optional<std::vector<std::string>> projects;  // the whitelist of an admin caller
  // The 403 text when an admin caller grants a project outside its whitelist.
  std::string_view outside_grant = kGrantOutsideOwnProjects;
};

// The creation step, shared with the launcher: the record's rules, the caller's, then
// accounts::create (201, or 400, 403, 409, 500, 503 and the save refusal). Blocking
// (hashes the password and writes the settings).
UserOutcome create_user(const CreateUserRequest& request, bool approver, config::Settings& settings,
                        const std::filesystem::path& state_root, const Creator& caller, const GrantRule& grant);

struct ProjectList {
  std::optional<std::vector<std::string>> names;  // none: no list given (absent or null)
  bool refused = false;                           // not a list of texts
};
ProjectList project_list(const std::optional<common::Json>& value);

// Every name of `names` is on `whitelist` (an absent whitelist holds nothing).
bool within_projects(const std::optional<std::vector<std::string>>& whitelist, const std::vector<std::string>& names);
// An account's project list once its role is `role`: none for a superAdmin; otherwise the
// given list, else the stored one, else an empty list.
std::optional<std::vector<std::string>> resulting_projects(std::string_view role,
                                                           const std::optional<std::vector<std::string>>& given,
                                                           const std::optional<std::vector<std::string>>& stored);
// Whether giving `stored` the role `role` and the project list `projects` changes either
// (an absent list counts as an empty one).
bool changes_role_or_projects(const config::User& stored, std::string_view role,
                              const std::optional<std::vector<std::string>>& projects);

// The ids of every workflow of the project's settings document, enabled or not.
std::set<std::string> current_project_workflow_ids(config::Settings& settings, const std::filesystem::path& project);
// Existing grants of other projects, in order, then the requested ids of this project
// (unknown ids, other projects' ids and repeats dropped).
std::vector<std::string> merge_project_workflows(const std::vector<std::string>& existing,
                                                 const std::vector<std::string>& requested,
                                                 const std::set<std::string>& project_ids);

dashboard::CallFn<> api_list_users;
dashboard::CallFn<net::ObjectJson<CreateUserRequest>> api_create_user;
dashboard::CallFn<net::ObjectJson<UpdateUserRequest>> api_update_user;
dashboard::CallFn<> api_delete_user;

}  // namespace admin

template <>
struct common::Decoder<admin::CreateUserRequest> {
  static common::Result<admin::CreateUserRequest> decode(const common::Json& v, const Context& cx,
                                                         const std::string& path);
};
template <>
struct common::Decoder<admin::UpdateUserRequest> {
  static common::Result<admin::UpdateUserRequest> decode(const common::Json& v, const Context& cx,
                                                         const std::string& path);
};
