// Account administration on the launcher: list, create, change and delete the accounts of
// the whole instance (the "users" list of settings.json under the launcher's root).
//
// Callers must be signed in (401 {"error": "Unauthorized"}) as an admin or a superAdmin
// (403 {"error": "Admin only."}); create and update read their body first, so a body
// refusal comes before either check. The launcher manages name, role, password and
// project whitelist only: it never sets the approver flag or a workflow list and never
// changes an account's sign-in source.
//
// Who may do what: only a superAdmin creates, changes or deletes a superAdmin or resets an
// approver's password. An admin grants only projects on its own whitelist and cannot
// change its own role or projects. Nobody sets their own password here or deletes
// themselves, and at least one local superAdmin with a password always remains.
//
// Create shares the dashboard's creation step (admin::create_user); change and delete
// are accounts::update and accounts::remove on settings.json, with the caller's rules as
// their check. All work, hashing included, runs on the blocking pool; the settings lock is
// never held while hashing.
#pragma once

#include <string_view>

#include "admin/users.h"
#include "config/settings.h"
#include "launcher/launcher_state.h"
#include "net/json_extract.h"

namespace launcher {

inline constexpr std::string_view kGrantOnlyOwnProjects = "You can only grant projects you have access to.";

// GET /api/launcher/users: every account's public view, in stored order.
LauncherFn<> api_list_users;
// POST /api/launcher/users: 201 "User created." or the creation step's refusal.
LauncherFn<net::ObjectJson<admin::CreateUserRequest>> api_create_user;
// PUT /api/launcher/users/{username}: 200 "User updated." or a refusal.
LauncherFn<net::ObjectJson<admin::UpdateUserRequest>> api_update_user;
// DELETE /api/launcher/users/{username}: 200 "User deleted." or a refusal.
LauncherFn<> api_delete_user;

}  // namespace launcher
