// The session and project gate of the dashboard, and the two whitelist rules.
//
// require_auth refreshes the dashboard's user list from the instance settings, finds the
// request's signed-in account and refuses one outside the dashboard's project whitelist.
// It reads settings files, so it runs on the blocking pool. gate_dashboard is the same
// with a row's role (dashboard/router.h): the gate of every dashboard row, which the
// router runs before the handler, handing the handler the caller it admitted; a handler
// calls require_auth itself only where its row admits anyone and one case of it needs a
// session. gate_dashboard_cached answers it on an I/O
// thread while the user list is current (one stat of the settings file). Any thread.
#pragma once

#include <optional>
#include <string_view>

#include "common/error.h"
#include "config/user.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/http_types.h"
#include "net/refusal.h"

namespace dashboard {

using net::AuthRefusal;
using net::Headers;
using net::Response;

inline constexpr std::string_view kUnauthorized = "Unauthorized";
inline constexpr std::string_view kNoProjectAccess = "No access to this project.";
inline constexpr std::string_view kForbidden = "Forbidden";

// A copy of the signed-in account, or 401 "Unauthorized" (no valid session) or 403
// "No access to this project." (outside the project whitelist).
common::Result<config::User, AuthRefusal> require_auth(AppState& state, const Headers& headers);

// The caller when the request may pass `gate`, else the refusal: 401 {"error":
// "Unauthorized"}, 403 {"error": "No access to this project."}, 403 {"error": "Forbidden"}
// for a role below the gate's (kExecutor: executor and above; kAdmin: admin or superAdmin;
// kSuperAdmin: superAdmin). kAnyone and kTokenHolder pass with no account (the webhook's
// token names its workflow: its handler checks it).
Admission gate_dashboard(AppState& state, const Headers& headers, Gate gate);
// gate_dashboard without reading the settings: nothing when the user list is not current.
std::optional<Admission> gate_dashboard_cached(AppState& state, const Headers& headers, Gate gate);

// Replaces the user list with the instance settings' users when the settings file exists;
// otherwise the list stays as it is. The file is read again only when its version
// (config::runner_config_version) differs from the one the list came from.
void refresh_users(AppState& state);

// superAdmin and admin run anything; an absent or empty workflow list allows every
// workflow; otherwise the id must be on the list (no id: false).
bool user_can_run_workflow(const config::User& user, const std::optional<std::string>& workflow_id);
// The refusal of a caller user_can_run_workflow turns away.
inline constexpr std::string_view kNotAllowedToRun = "You are not allowed to run this workflow.";

// superAdmin, or a dashboard without a current project, or a project list holding it.
bool user_can_access_current_project(const AppState& state, const config::User& user);

}  // namespace dashboard
