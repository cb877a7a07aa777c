// What the administration routes share: their work for the admitted caller, the {success, message}
// answers, and the one read-modify-write of the project's settings document.
//
// Everything here reads or writes settings files, so handlers call it from their work on
// the blocking pool. Any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "config/settings_fwd.h"
#include "config/user.h"
#include "config/velmora.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"

namespace admin {

// A request body read as the raw JSON value of each key (an absent key reads as null;
// `has` tells them apart), for routes that apply their own reading to each key.
struct RawObject {
  common::Json object = common::Json::object();

  bool has(std::string_view key) const;
  const common::Json& at(std::string_view key) const;
};

// superAdmin or admin, compared exactly.
bool is_admin_role(std::string_view role);

// superAdmin alone.
bool is_super_admin_role(std::string_view role);

// {"success": success, "message": message} with the status.
net::Response simple(std::uint16_t status, bool success, std::string message);

// The outcome of one edit of the settings document: the answer, and whether the edited
// document is to be saved before it is sent.
struct Edit {
  net::Response answer;
  bool save = false;
};

// Loads the project's settings document under its write lock (config::Settings::velmora_write), lets
// `change` edit it and, when asked, saves it before the lock is released, so that
// concurrent editors never lose each other's changes. A failed save answers the save
// refusal (500 with the document's save message, 503 for a set-aside document) instead.
net::Response edit_velmora(config::Settings& settings, const std::filesystem::path& project,
                           const std::function<Edit(config::Velmora&)>& change);

}  // namespace admin

template <>
struct common::Decoder<admin::RawObject> {
  static common::Result<admin::RawObject> decode(const common::Json& v, const Context& cx, const std::string& path);
};
