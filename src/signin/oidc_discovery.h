// OpenID Connect provider discovery: which issuer URLs are acceptable, the fetch of the
// provider's discovery document ("/.well-known/openid-configuration" under the issuer),
// the process-wide cache of fetched documents (served for less than an hour), its reset
// and the connection test of the sign-in settings.
//
// Besides the required keys, a document is accepted only when its "issuer" equals the
// configured issuer (trailing "/" aside) and its "token_endpoint" and a non-empty
// "jwks_uri" follow the issuer rule: the codes and keys of a sign-in never travel in the
// clear to a host other than this machine.
//
// Any thread. provider_metadata and test_connection may wait up to 45 s for the provider:
// handlers run them on the blocking pool. The cache mutex is held only for one lookup or
// one insertion, never during a request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/error.h"
#include "config/runner_config.h"
#include "http/http_client.h"

namespace signin {

inline constexpr std::string_view kDiscoveryPath = "/.well-known/openid-configuration";
inline constexpr std::uint32_t kRequestTimeoutSecs = 45;
inline constexpr std::chrono::seconds kCacheMaxAge{3600};

inline constexpr std::string_view kIssuerRefused = "Issuer must be https (http is allowed only for localhost).";
inline constexpr std::string_view kDiscoveryUnreachable = "Could not reach the issuer's discovery endpoint";
inline constexpr std::string_view kDiscoveryStatus = "Discovery returned HTTP {}";
inline constexpr std::string_view kDiscoveryUnparsable = "The issuer's discovery document could not be parsed";
inline constexpr std::string_view kIssuerMismatch =
    "The discovery document names another issuer than the configured one.";
inline constexpr std::string_view kEndpointRefused =
    "The discovery document's token_endpoint and jwks_uri must be https (http is allowed only "
    "for localhost).";
inline constexpr std::string_view kDiscoverySucceeded = "Discovery succeeded - issuer {} is reachable.";

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;  // empty: the provider published none
  std::optional<std::string> end_session_endpoint;
};

// https:// anything; http:// only on [::1], localhost or 127.0.0.1 (exact host). The text
// is trimmed of JavaScript white space first.
bool is_allowed_issuer(std::string_view issuer);

// The issuer's document, from the cache when fetched less than an hour ago.
common::Result<ProviderMetadata> provider_metadata(const config::OidcConfig& config,
                                                   const common::Clock& clock = common::real_clock());
// Empties the whole cache.
void invalidate_cache();
// Empties the cache, then fetches: (true, the success text) or (false, the failure's own
// message).
std::pair<bool, std::string> test_connection(const config::OidcConfig& config);

// One outbound request to the provider (45 s limit); a reply without any status (the
// connection failed) is an error too.
common::Result<http::Response> exchange(std::string_view method, std::string_view url, const http::Headers& headers,
                                        std::optional<std::string_view> body);

// The issuer text with every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view issuer);

}  // namespace signin
