#include "admin/admin_access.h"

#include "common/json_write.h"
#include "config/velmora_file.h"
#include "web/access.h"
#include "web/answer_bodies.h"
#include "web/blocking.h"
#include "web/refusal.h"

namespace routes::admin {

bool RawObject::has(std::string_view key) const { return object.contains(key); }

const common::Json& RawObject::at(std::string_view key) const {
  static const common::Json kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool is_admin_role(std::string_view role) {
  return role == auth::kRoleSuperAdmin || role == auth::kRoleAdmin;
}

bool is_super_admin_role(std::string_view role) { return role == auth::kRoleSuperAdmin; }

bool is_executor_role(std::string_view role) { return auth::role_rank(role) >= auth::role_rank(auth::kRoleExecutor); }

bool any_role(std::string_view) { return true; }

common::Result<auth::User, web::Response> require_role(web::AppState& state,
                                                       const web::Headers& headers,
                                                       bool (*allowed)(std::string_view role)) {
  auto user = web::require_auth(state, headers);
  if (!user.ok()) return user.error().to_response();
  if (!allowed(user->role)) return web::Refusal::error(403, std::string(kForbidden)).to_response();
  return std::move(user).value();
}

common::Result<auth::User, web::Response> require_admin(web::AppState& state,
                                                        const web::Headers& headers) {
  return require_role(state, headers, is_admin_role);
}

web::Async<web::Response> serve_as(std::shared_ptr<web::AppState> state, web::Headers headers,
                                   bool (*allowed)(std::string_view role), CallerWork work) {
  auto job = [state, headers = std::move(headers), allowed, work = std::move(work)]() -> web::Response {
    auto caller = require_role(*state, headers, allowed);
    if (!caller.ok()) return caller.error();
    return work(*caller);
  };
  co_return co_await web::on_blocking_pool(std::move(job));
}

web::Response simple(std::uint16_t status, bool success, std::string message) {
  return web::SimpleResponse{success, std::move(message)}.to_response(status);
}

web::Response edit_velmora(const std::filesystem::path& project,
                           const std::function<Edit(auth::Velmora&)>& change) {
  const auto lock = auth::velmora_write(project);
  auth::Velmora doc = auth::load_velmora(project);
  Edit edit = change(doc);
  if (edit.save) {
    auto saved = auth::save_velmora(project, doc);
    if (!saved.ok()) return web::Refusal::from_save_error(saved.error()).to_response();
  }
  return std::move(edit.answer);
}

}  // namespace routes::admin

common::Result<routes::admin::RawObject> record::Decoder<routes::admin::RawObject>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  auto o = record::Object::open(v, "object", cx, path);
  if (!o.ok()) return std::move(o).error();
  return routes::admin::RawObject{v};
}
