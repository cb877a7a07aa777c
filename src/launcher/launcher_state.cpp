#include "launcher/launcher_state.h"

#include <string>

#include "common/guarded.h"
#include "common/json.h"
#include "common/json_write.h"
#include "config/user_store.h"
#include "web/answer_bodies.h"
#include "web/refusal.h"
#include "web/session.h"

namespace launcher {

std::optional<auth::User> current_user(const std::filesystem::path& root, const web::Headers& headers) {
  const auth::UserList users(auth::load_users_from_runner(root));
  return auth::check_auth(users, headers);
}

common::Result<auth::User, web::Response> require_role(const std::filesystem::path& root,
                                                       const web::Headers& headers,
                                                       std::initializer_list<std::string_view> roles,
                                                       std::string_view refusal) {
  auto user = current_user(root, headers);
  if (!user) return err(401, kUnauthorized);
  for (const auto role : roles) {
    if (user->role == role) return std::move(*user);
  }
  return err(403, refusal);
}

common::Result<auth::User, web::Response> require_super_admin(const std::filesystem::path& root,
                                                              const web::Headers& headers) {
  return require_role(root, headers, {"superAdmin"}, kSuperAdminOnly);
}

namespace {

std::optional<web::Response> check_launcher_gate(const LauncherState& state, const web::Headers& headers,
                                                 web::Gate gate) {
  std::optional<web::Response> refused;
  switch (gate) {
    case web::Gate::kAnyone:
    case web::Gate::kTokenHolder:
      break;
    case web::Gate::kSignedIn:
    case web::Gate::kExecutor:
      if (!current_user(state.root, headers)) refused = err(401, kUnauthorized);
      break;
    case web::Gate::kAdmin:
      if (auto user = require_role(state.root, headers, {"admin", "superAdmin"}, kAdminOnly); !user.ok()) {
        refused = std::move(user).error();
      }
      break;
    case web::Gate::kSuperAdmin:
      if (auto user = require_super_admin(state.root, headers); !user.ok()) refused = std::move(user).error();
      break;
  }
  return refused;
}

}  // namespace

web::GateCheck<const LauncherState> launcher_gate() { return {&check_launcher_gate, nullptr, true}; }

web::Response err(std::uint16_t status, std::string_view message) {
  common::Json body = common::Json::object();
  body["error"] = std::string(message);
  return web::Response::json(status, json_text::compact(body));
}

web::Response simple(std::uint16_t status, bool success, std::string_view message) {
  return web::SimpleResponse{success, std::string(message)}.to_response(status);
}

web::Response save_refused(const auth::ConfigSaveError& error) {
  const web::Refusal refusal = web::Refusal::from_save_error(error);
  return simple(refusal.code(), false, refusal.text());
}

}  // namespace launcher
