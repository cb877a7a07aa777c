// The gates of the notification and metrics administration routes: a signed-in account of
// this dashboard's project whose role is exactly "superAdmin" or "admin" (a project's
// settings), or exactly "superAdmin" (the instance's settings). They read the settings
// files, so handlers call them on the blocking pool.
#pragma once

#include <string_view>

#include "common/error.h"
#include "config/user.h"
#include "web/access.h"
#include "web/app_state.h"
#include "web/http_types.h"

namespace routes {

// The account, or the finished 401/403 ("Forbidden" for another role) answer {"error": message}.
common::Result<auth::User, web::Response> require_admin(web::AppState& state, const web::Headers& headers);
common::Result<auth::User, web::Response> require_super_admin(web::AppState& state, const web::Headers& headers);

// A compact JSON answer of a sorted value.
web::Response sorted_json(std::uint16_t status, const common::SortedJson& body);

}  // namespace routes
