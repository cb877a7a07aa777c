/*
 * Checks a request's session and role before admin work and builds a few JSON answers for it. The
 * two require functions share one role check and hand back the user, while refuse_non_admin hands
 * back only the refusal, if there is one. read_settings runs that refusal check and then loads the
 * settings, both on the blocking pool. A separate helper tells whether a URL would use plain HTTP
 * to another host.
 */
#include "routes/admin_gate.h"

#include <string>

#include "common/ascii.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/user.h"
#include "config/velmora_file.h"
#include "routes/runs.h"
#include "web/access.h"
#include "web/blocking.h"
#include "web/refusal.h"

namespace routes {

namespace {

common::Result<auth::User, web::Response> require_role(web::AppState& state, const web::Headers& headers,
                                                       bool admin_passes) {
  auto user = web::require_auth(state, headers);
  if (!user.ok()) return user.error().to_response();
  // A "superAdmin" always passes; an "admin" passes only with admin_passes set. The match is
  // exact, so any other spelling gets 403. A failed session check has already returned its own
  // answer.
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

// A refused save is sent with status 200, so the client must look at success to notice it.
web::Response refused_save(std::string_view message) {
  common::SortedJson body = common::SortedJson::object();
  body["message"] = std::string(message);
  body["success"] = false;
  return sorted_json(200, body);
}

}  // namespace routes

namespace routes::admin {

// An empty result means the caller may go on; a value is the finished answer it must send instead.
std::optional<web::Response> refuse_non_admin(web::AppState& state, const web::Headers& headers) {
  auto user = web::require_auth(state, headers);
  if (!user.ok()) return user.error().to_response();
  if (user->role != auth::kRoleSuperAdmin && user->role != "admin") {
    return web::Refusal::error(403, std::string(kForbidden)).to_response();
  }
  return std::nullopt;
}

bool clear_text_remote(std::string_view url) {
  const std::string lower = ascii::to_lower(auth::js_trim(url));
  if (!std::string_view(lower).starts_with("http://")) return false;
  std::string_view host = std::string_view(lower).substr(7);
  host = host.substr(0, host.find_first_of("/?#"));
  if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  // A bracketed IPv6 host contains colons, so it is cut after "]" and not at the first ":".
  // Without a closing bracket npos + 1 wraps to 0, the host becomes empty, and the URL counts as
  // remote.
  host = host.starts_with('[') ? host.substr(0, host.find(']') + 1) : host.substr(0, host.find(':'));
  return !(host == "localhost" || host == "[::1]" || host.starts_with("127."));
}

web::Async<web::Response> read_settings(std::shared_ptr<web::AppState> state, web::Request request, SettingsView view) {
  // The work owns its headers and view and shares the state, so it does not depend on the request
  // parameter after the move.
  auto work = [state, headers = std::move(request.headers), view = std::move(view)]() -> web::Response {
    if (auto refused = refuse_non_admin(*state, headers)) return std::move(*refused);
    const auto shown = view(auth::load_velmora(state->project_dir));
    // A view that yields nothing is answered with the JSON text null and status 200.
    return web::Response::json(200, shown ? json_text::compact(*shown) : std::string("null"));
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

}  // namespace routes::admin
