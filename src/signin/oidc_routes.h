// The single sign-on routes of every dashboard, none of which needs a session:
//   GET /api/auth/methods        {"local", "sso"}: the sign-in methods the login page offers
//   GET /api/auth/oidc/start     303 to the provider (or "/login?error=sso"); 404 when off
//   GET /api/auth/oidc/callback  303 to "/" with the session cookies, or "/login?error=sso"
//   GET /api/auth/oidc/logout    303 to the provider's end-session URL or the login page
//                                (clears the session cookies; ends every session of the
//                                account only when the browser shows it came from the
//                                dashboard's own page, see net::from_own_origin: else
//                                only the login page, nothing ended)
//
// Every route reads the instance settings of the dashboard's state root on each request.
// The start binds its login state to the browser with the short-lived HttpOnly cookie
// "oidc_state"; a callback whose state is not that cookie's is refused. The callback
// records every attempt as the OIDC "last_login" record of the settings.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/runner_config.h"
#include "config/settings_fwd.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "signin/oidc_flow.h"

namespace signin {

inline constexpr std::uint64_t kStateCookieMaxAgeSecs = 600;

struct CallbackQuery {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

dashboard::CallFn<> api_auth_methods;
dashboard::CallFn<> api_oidc_start;
dashboard::CallFn<> api_oidc_callback;
dashboard::CallFn<> api_oidc_logout;

// The four routes over the instance settings of `root`, for a server without a dashboard
// state of its own (the launcher merges them into its router). Paths no route names get
// `path_fallback`, methods a path lacks `method_fallback`.
// `keys` are the instance's, which sign and check its sessions.
net::Router router(const std::filesystem::path& root, std::shared_ptr<const ::secrets::Keys> keys,
                   std::shared_ptr<::config::Settings> settings, net::Fallback path_fallback,
                   net::Fallback method_fallback);

// Single sign-on is on: OIDC settings enabled and the sign-in mode "sso" or "both".
bool sso_on(const ::config::RunnerConfig& config);

// Creates or updates the SSO account of `identity` under the settings write lock: its
// session stamp (or none), or why it may not sign in. Blocking.
common::Result<std::optional<std::string>> provision_sso_user(::config::Settings& settings,
                                                              const std::filesystem::path& root,
                                                              const ::signin::OidcIdentity& identity,
                                                              const ::config::OidcConfig& config);
// Replaces the OIDC "last_login" record; failures are ignored. Blocking.
void record_last_login(::config::Settings& settings, const std::filesystem::path& root, bool ok,
                       const std::optional<std::string>& subject, const std::optional<std::string>& message);

}  // namespace signin
