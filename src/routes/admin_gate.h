// What the integration administration routes share: the admin gate after the session
// check, and the check behind the warning about plain-http endpoints.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "common/json.h"
#include "config/velmora.h"
#include "web/async.h"
#include "web/http_types.h"
#include "web/router.h"

namespace routes::admin {

inline constexpr std::string_view kForbidden = "Forbidden";

// None for a session of an admin or superAdmin with access to the project, else the
// refusal to answer (401, 403 "No access to this project.", 403 "Forbidden"). Blocking.
std::optional<web::Response> refuse_non_admin(web::AppState& state, const web::Headers& headers);

// True for an http:// URL whose host is not a loopback name or address.
bool clear_text_remote(std::string_view url);

// An admin-only read of the project settings document on the blocking pool: the answer is
// 200 with the JSON that `view` makes of the document, or null when it makes none.
using SettingsView = std::function<std::optional<common::Json>(const auth::Velmora&)>;
web::Async<web::Response> read_settings(std::shared_ptr<web::AppState> state, web::Request request, SettingsView view);

// Views of one integration's section, given the reader `read(document)` of its record
// (none when absent): the record masked, and its last push.
template <class Read>
SettingsView masked_view(Read read) {
  return [read](const auth::Velmora& doc) -> std::optional<common::Json> {
    const auto stored = read(doc);
    if (!stored) return std::nullopt;
    return to_json(stored->masked());
  };
}
template <class Read>
SettingsView last_push_view(Read read) {
  return [read](const auth::Velmora& doc) -> std::optional<common::Json> {
    const auto stored = read(doc);
    if (!stored || !stored->last_push) return std::nullopt;
    return to_json(*stored->last_push);
  };
}

// The value with its object keys sorted, nested objects included.
common::SortedJson sorted(const common::Json& value);

}  // namespace routes::admin
