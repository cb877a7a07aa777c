/*
 * Turns the session of a request into an account, and the account into an admission or a refusal.
 * check_launcher_gate picks the check that a route's gate asks for, and require_role builds on
 * current_user to hand back the caller or the 401 or 403 answer. The users are loaded again for
 * each check, so no account is held here between requests. The refusals are built with err, the
 * same helper the handlers use, while simple and save_refused give the {"success", "message"}
 * shape.
 */
#include "launcher/launcher_state.h"

#include <string>

#include "accounts/user_store.h"
#include "common/guarded.h"
#include "common/json.h"
#include "common/json_write.h"
#include "dashboard/access.h"
#include "dashboard/save_refusal.h"
#include "dashboard/session.h"
#include "net/answer_bodies.h"
#include "net/refusal.h"

namespace launcher {

std::optional<config::User> current_user(const LauncherState& state, const net::Headers& headers) {
  const dashboard::UserList users(accounts::load_users_from_runner(*state.settings, state.root));
  return dashboard::check_auth(*state.keys, users, headers);
}

namespace {

// The caller when signed in with one of `roles` (exact text); otherwise the answer:
// 401 {"error": "Unauthorized"} without a session, 403 {"error": refusal} for another role.
common::Result<config::User, net::Response> require_role(const LauncherState& state, const net::Headers& headers,
                                                         std::initializer_list<std::string_view> roles,
                                                         std::string_view refusal) {
  auto user = current_user(state, headers);
  if (!user) return err(401, dashboard::kUnauthorized);
  for (const auto role : roles) {
    if (user->role == role) return std::move(*user);
  }
  return err(403, refusal);
}

common::Result<config::User, net::Response> require_super_admin(const LauncherState& state,
                                                                const net::Headers& headers) {
  return require_role(state, headers, {"superAdmin"}, kSuperAdminOnly);
}

dashboard::Admission check_launcher_gate(const LauncherState& state, const net::Headers& headers,
                                         dashboard::Gate gate) {
  switch (gate) {
    case dashboard::Gate::kAnyone:
    case dashboard::Gate::kTokenHolder:
      break;
    // An account of any role passes here; a handler behind these gates that cares about the role
    // has to look at it itself, as api_projects does.
    case dashboard::Gate::kSignedIn:
    case dashboard::Gate::kExecutor:
      if (auto user = current_user(state, headers)) return std::move(*user);
      return err(401, dashboard::kUnauthorized);
    case dashboard::Gate::kAdmin:
      return require_role(state, headers, {"admin", "superAdmin"}, kAdminOnly);
    case dashboard::Gate::kSuperAdmin:
      return require_super_admin(state, headers);
  }
  // Routes open to anyone get here without a settings read. Their handlers still receive a caller,
  // but it is a default-constructed User and names no account.
  return config::User{};
}

}  // namespace

net::GateCheck<const LauncherState, config::User> launcher_gate() { return {&check_launcher_gate, nullptr}; }

net::Response err(std::uint16_t status, std::string_view message) {
  common::Json body = common::Json::object();
  body["error"] = std::string(message);
  return net::Response::json(status, common::compact(body));
}

net::Response simple(std::uint16_t status, bool success, std::string_view message) {
  return net::SimpleResponse{success, std::string(message)}.to_response(status);
}

// Only translates the error; undoing steps taken before the save is left to the caller, as
// update_project does by moving the run history back.
net::Response save_refused(const config::ConfigSaveError& error) {
  const net::Refusal refusal = dashboard::save_error_refusal(error);
  return simple(refusal.code(), false, refusal.text());
}

}  // namespace launcher
