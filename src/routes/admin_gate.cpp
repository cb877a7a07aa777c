#include "routes/admin_gate.h"

#include "common/json_write.h"
#include "routes/runs.h"
#include "web/refusal.h"

namespace routes {

namespace {

common::Result<auth::User, web::Response> require_role(web::AppState& state, const web::Headers& headers,
                                                       bool admin_passes) {
  auto user = web::require_auth(state, headers);
  if (!user.ok()) return user.error().to_response();
  if (user->role != "superAdmin" && !(admin_passes && user->role == "admin")) {
    return web::Refusal::error(403, std::string(runs::kForbidden)).to_response();
  }
  return std::move(user).value();
}

}  // namespace

common::Result<auth::User, web::Response> require_admin(web::AppState& state, const web::Headers& headers) {
  return require_role(state, headers, true);
}

common::Result<auth::User, web::Response> require_super_admin(web::AppState& state, const web::Headers& headers) {
  return require_role(state, headers, false);
}

web::Response sorted_json(std::uint16_t status, const common::SortedJson& body) {
  return web::Response::json(status, json_text::compact(body));
}

}  // namespace routes
