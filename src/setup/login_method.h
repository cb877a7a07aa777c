// The sign-in mode that the setup form chooses, and the OpenID Connect settings it brings:
// the mode text ("local", "sso" or "both") and, for the two single-sign-on modes, checked
// settings with the client secret encrypted and only well-formed role and project
// mappings kept. Reads and writes nothing on disk; the submission saves the result.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "config/runner_config.h"
#include "secrets/keystore.h"

namespace setup {

inline constexpr std::string_view kBadIssuer =
    "OIDC issuer URL must be https:// (http:// allowed only for a loopback host like a local Keycloak).";
inline constexpr std::string_view kNoClientId = "OIDC Client ID is required for SSO.";
inline constexpr std::string_view kNoRedirectUri = "OIDC Redirect URI is required for SSO.";

struct LoginMethod {
  config::AuthMode mode = config::AuthMode::kLocal;  // never kOther
  std::optional<config::OidcConfig> oidc;            // none in "local" mode
};

// The body's `auth_mode` and `oidc` values (none when absent) as the settings to save, or
// the message that refuses them (answered with 400). A client secret is sealed with `keys`.
common::Result<LoginMethod, std::string> setup_login_method(const secrets::Keys& keys,
                                                            const std::optional<common::Json>& auth_mode,
                                                            const std::optional<common::Json>& oidc);

}  // namespace setup
