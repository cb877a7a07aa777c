// What the administration routes share: the administrator gate, the {success, message}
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
#include "config/user.h"
#include "config/velmora.h"
#include "dashboard/app_state.h"
#include "net/async.h"
#include "net/http_types.h"

namespace admin {

inline constexpr std::string_view kForbidden = "Forbidden";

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

// executor, admin or superAdmin.
bool is_executor_role(std::string_view role);

// Any signed-in caller.
bool any_role(std::string_view role);

// The signed-in caller (dashboard::require_auth) whose role passes `allowed`, or the finished
// refusal: 401/403 from the session gate, 403 {"error": "Forbidden"} for the role.
common::Result<config::User, net::Response> require_role(dashboard::AppState& state, const net::Headers& headers,
                                                         bool (*allowed)(std::string_view role));
// The same with the administrator roles.
common::Result<config::User, net::Response> require_admin(dashboard::AppState& state, const net::Headers& headers);

// What a handler does for a caller who passed the gate; runs on the blocking pool.
using CallerWork = std::function<net::Response(const config::User& caller)>;
// Checks the session and the role (require_role) and runs `work`, both on the blocking
// pool, and answers the refusal or the work's answer.
net::Async<net::Response> serve_as(std::shared_ptr<dashboard::AppState> state, net::Headers headers,
                                   bool (*allowed)(std::string_view role), CallerWork work);

// {"success": success, "message": message} with the status.
net::Response simple(std::uint16_t status, bool success, std::string message);

// The outcome of one edit of the settings document: the answer, and whether the edited
// document is to be saved before it is sent.
struct Edit {
  net::Response answer;
  bool save = false;
};

// Loads the project's settings document under its write lock (config::velmora_write), lets
// `change` edit it and, when asked, saves it before the lock is released, so that
// concurrent editors never lose each other's changes. A failed save answers the save
// refusal (500 with the document's save message, 503 for a set-aside document) instead.
net::Response edit_velmora(const std::filesystem::path& project, const std::function<Edit(config::Velmora&)>& change);

}  // namespace admin

template <>
struct common::Decoder<admin::RawObject> {
  static common::Result<admin::RawObject> decode(const common::Json& v, const Context& cx, const std::string& path);
};
