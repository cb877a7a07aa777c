// The protocol side of an OpenID Connect sign-in (authorization code flow with PKCE and a
// nonce): the random values, the provider's authorization URL and the process-wide store
// of logins in progress, the code exchange, the verification of the identity token
// against the provider's published RSA keys, the verified identity, and the provider's
// end-session URL.
//
// An identity whose user name comes from "email" is accepted only when the token says
// "email_verified": true, so that an address nobody proved to own never names an account.
//
// Any thread. build_start_url, handle_callback and build_logout_url may wait for the
// provider (45 s per request): handlers run them on the blocking pool. The pending-store
// mutex is held only for one purge plus one insertion or removal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "config/runner_config.h"
#include "secrets/keystore.h"

namespace signin {

inline constexpr std::chrono::seconds kPendingMaxAge{600};
inline constexpr std::uint64_t kExpLeewaySecs = 60;
inline constexpr std::size_t kTokenErrorExcerpt = 200;

struct OidcIdentity {
  std::string subject;  // "sub" exactly as sent
  std::string issuer;   // the provider's published issuer the token was checked against
  std::string username;
  std::vector<std::string> groups;
  std::string id_token;  // raw, as received
};

// `bytes` random bytes as unpadded base64url.
std::string random_token(std::size_t bytes);

// The authorization URL of a new login; its state is written to `state_out` (the caller
// binds it to the browser). Nothing is stored when discovery fails.
common::Result<std::string> build_start_url(const config::OidcConfig& config, std::string* state_out = nullptr,
                                            const common::Clock& clock = common::real_clock());
// Takes the login of `state` (whatever follows), exchanges the code and verifies the
// identity token. The stored client secret is decrypted with `keys`.
common::Result<OidcIdentity> handle_callback(const secrets::Keys& keys, const config::OidcConfig& config,
                                             std::string_view code, std::string_view state,
                                             const common::Clock& clock = common::real_clock());
// The provider's end-session URL, or nothing (no endpoint published, or discovery failed).
std::optional<std::string> build_logout_url(const config::OidcConfig& config, std::string_view post_logout_redirect_uri,
                                            const std::optional<std::string>& id_token_hint);

// The claims of a verified identity token (exposed for tests): the signature under one of
// the candidate keys of `jwks_json`, "exp" (60 s leeway), "iss" and "aud".
common::Result<common::Json> verify_id_token(std::string_view id_token, std::string_view jwks_json,
                                             std::string_view issuer, std::string_view client_id,
                                             std::uint64_t now_secs);

}  // namespace signin
