/*
 * Gives the administration handlers their common pieces: role tests, the short success answer,
 * per-key access to a raw JSON body and one locked edit of the settings document. A handler hands
 * edit_velmora a callback, which changes a freshly loaded document in place and says through
 * Edit::save whether the change is to last.
 */
#include "admin/admin_access.h"

#include "common/json_write.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/save_refusal.h"
#include "net/answer_bodies.h"
#include "net/blocking.h"
#include "net/refusal.h"

namespace admin {

bool RawObject::has(std::string_view key) const { return object.contains(key); }

const common::Json& RawObject::at(std::string_view key) const {
  // Static, so the reference returned for an absent key stays valid after the call; a found value
  // lives only as long as this object.
  static const common::Json kNull;
  const auto it = object.find(key);
  return it == object.end() ? kNull : *it;
}

bool is_admin_role(std::string_view role) { return role == config::kRoleSuperAdmin || role == config::kRoleAdmin; }

bool is_super_admin_role(std::string_view role) { return role == config::kRoleSuperAdmin; }

net::Response simple(std::uint16_t status, bool success, std::string message) {
  return net::SimpleResponse{success, std::move(message)}.to_response(status);
}

net::Response edit_velmora(config::Settings& settings, const std::filesystem::path& project,
                           const std::function<Edit(config::Velmora&)>& change) {
  const auto lock = settings.velmora_write(project);
  config::Velmora doc = settings.load_velmora(project);
  Edit edit = change(doc);
  if (edit.save) {
    auto saved = settings.save_velmora(project, doc);
    // The callback's own answer is dropped here, so a success message never goes out for a
    // document that was not saved.
    if (!saved.ok()) return dashboard::save_refusal(saved.error());
  }
  return std::move(edit.answer);
}

}  // namespace admin

common::Result<admin::RawObject> common::Decoder<admin::RawObject>::decode(const common::Json& v, const Context& cx,
                                                                           const std::string& path) {
  // Opened only for its error when v is refused; the result keeps the whole of v, unknown keys
  // included.
  auto o = common::Object::open(v, "object", cx, path);
  if (!o.ok()) return std::move(o).error();
  return admin::RawObject{v};
}
