// The session and project gate of the dashboard handlers, and the two whitelist rules.
//
// require_auth refreshes the dashboard's user list from the instance settings, finds the
// request's signed-in account and refuses one outside the dashboard's project whitelist;
// the handler then applies its own role rule. It reads settings files, so handlers call it
// on the blocking pool. Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "config/user.h"
#include "common/error.h"
#include "web/app_state.h"
#include "web/http_types.h"
#include "web/refusal.h"

namespace web {

inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kNoProjectAccess = "No access to this project.";

// A copy of the signed-in account, or 401 "Unauthorized" (no valid session) or 403
// "No access to this project." (outside the project whitelist).
common::Result<auth::User, AuthRefusal> require_auth(AppState& state, const Headers& headers);

// Replaces the user list with the instance settings' users when the settings file exists;
// otherwise the list stays as it is. The file is read again only when its version
// (auth::runner_config_version) differs from the one the list came from.
void refresh_users(AppState& state);

// superAdmin and admin run anything; an absent or empty workflow list allows every
// workflow; otherwise the id must be on the list (no id: false).
bool user_can_run_workflow(const auth::User& user, const std::optional<std::string>& workflow_id);

// The roles that start, queue, schedule and cancel runs: exactly executor, admin and
// superAdmin.
bool may_run_tests(const auth::User& user);

// superAdmin, or a dashboard without a current project, or a project list holding it.
bool user_can_access_current_project(const AppState& state, const auth::User& user);

}  // namespace web
