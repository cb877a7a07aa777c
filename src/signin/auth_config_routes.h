// The sign-in settings of the instance, for a superAdmin only:
//   GET  /api/admin/auth-config       the mode, the OIDC settings (secret masked), lengths
//   PUT  /api/admin/auth-config       saves mode, OIDC settings and session length
//   POST /api/admin/auth-config/test  a discovery test of the given OIDC settings
//
// Bodies are read strictly (a value of the wrong JSON type is refused with 422). PUT runs
// every check, the live discovery check included, before it takes the settings write
// lock; under the lock it re-reads the settings, repeats the break-glass check, rebuilds
// the OIDC settings (keeping the stored secret and last-login record) and saves. Answers
// are sorted JSON maps.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/record.h"
#include "config/runner_config.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"
#include "secrets/keystore.h"

namespace signin {

inline constexpr std::int64_t kSessionMinutesMin = 5;
inline constexpr std::int64_t kSessionMinutesMax = 10080;
inline constexpr std::string_view kBadIssuer =
    "Issuer URL must be https:// (http:// is allowed only for a loopback host such as a local Keycloak).";
inline constexpr std::string_view kBadMode = "Auth mode must be 'local', 'sso' or 'both'.";
inline constexpr std::string_view kSaved =
    "Authentication settings saved. A new session timeout applies from the next sign-in.";

struct OidcInput {
  bool enabled = false;
  std::string issuer;
  std::string client_id;
  std::optional<std::string> client_secret;
  std::string redirect_uri;
  std::optional<std::string> role_claim;
  std::optional<std::map<std::string, std::string>> role_map;
  std::optional<std::string> default_role;
  std::optional<std::map<std::string, std::string>> project_map;
  std::optional<std::string> provisioning;
};

struct AuthConfigInput {
  std::optional<std::string> auth_mode;
  std::optional<OidcInput> oidc;
  std::optional<std::int64_t> session_minutes;
};

// The OIDC settings to store for `input`, or the message of the first failed check. A new
// client secret is sealed with `keys`.
std::variant<::config::OidcConfig, std::string> build_oidc(const ::secrets::Keys& keys, OidcInput input,
                                                           const std::optional<::config::OidcConfig>& current);

dashboard::CallFn<> api_get_auth_config;
dashboard::CallFn<net::JsonObject<AuthConfigInput>> api_set_auth_config;
dashboard::CallFn<net::JsonObject<OidcInput>> api_test_auth_config;

}  // namespace signin

template <>
struct common::Decoder<signin::OidcInput> {
  static common::Result<signin::OidcInput> decode(const common::Json& v, const Context& cx, const std::string& path);
};
template <>
struct common::Decoder<signin::AuthConfigInput> {
  static common::Result<signin::AuthConfigInput> decode(const common::Json& v, const Context& cx,
                                                        const std::string& path);
};
