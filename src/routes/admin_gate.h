// What the integration administration routes share: the admin gate after the session
// check, and the check behind the warning about plain-http endpoints.
#pragma once

#include <optional>
#include <string_view>

#include "common/json.h"
#include "web/http_types.h"
#include "web/router.h"

namespace routes::admin {

inline constexpr std::string_view kForbidden = "Forbidden";

// None for a session of an admin or superAdmin with access to the project, else the
// refusal to answer (401, 403 "No access to this project.", 403 "Forbidden"). Blocking.
std::optional<web::Response> refuse_non_admin(web::AppState& state, const web::Headers& headers);

// True for an http:// URL whose host is not a loopback name or address.
bool clear_text_remote(std::string_view url);

// The value with its object keys sorted, nested objects included.
common::SortedJson sorted(const common::Json& value);

}  // namespace routes::admin
