// What the administration routes of the notifications, metrics and integrations share:
// their sorted answers, the check behind the warning about plain-http endpoints, and the
// administrator check and admin-only read of one settings section that the integrations'
// handlers still run themselves (a signed-in account of this dashboard's project whose
// role is exactly "superAdmin" or "admin"). The check reads the settings files, so
// handlers call it on the blocking pool.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "config/user.h"
#include "config/velmora.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"

namespace dashboard {

// A compact JSON answer of a sorted value.
net::Response sorted_json(std::uint16_t status, const common::SortedJson& body);
// A settings form refused before anything was saved: 200 {"message": message,
// "success": false}, keys sorted like the form's other answers.
net::Response refused_save(std::string_view message);

}  // namespace dashboard

namespace dashboard::admin {

inline constexpr std::string_view kForbidden = "Forbidden";

// None for a session of an admin or superAdmin with access to the project, else the
// refusal to answer (401, 403 "No access to this project.", 403 "Forbidden"). Blocking.
std::optional<net::Response> refuse_non_admin(dashboard::AppState& state, const net::Headers& headers);

// True for an http:// URL whose host is not a loopback name or address.
bool clear_text_remote(std::string_view url);

// An admin-only read of the project settings document on the blocking pool: the answer is
// 200 with the JSON that `view` makes of the document, or null when it makes none.
using SettingsView = std::function<std::optional<common::Json>(const config::Velmora&)>;
net::Async<net::Response> read_settings(std::shared_ptr<dashboard::AppState> state, net::Request request,
                                        SettingsView view);

// Views of one integration's section, given the reader `read(document)` of its record
// (none when absent): the record masked, and its last push.
template <class Read>
SettingsView masked_view(Read read) {
  return [read](const config::Velmora& doc) -> std::optional<common::Json> {
    const auto stored = read(doc);
    if (!stored) return std::nullopt;
    return to_json(stored->masked());
  };
}
template <class Read>
SettingsView last_push_view(Read read) {
  return [read](const config::Velmora& doc) -> std::optional<common::Json> {
    const auto stored = read(doc);
    if (!stored || !stored->last_push) return std::nullopt;
    return to_json(*stored->last_push);
  };
}

}  // namespace dashboard::admin
