// Access to Xray: one request through curl, the Cloud token exchange with its
// process-wide cache, and the connection test of a set of credentials.
//
// Every call blocks for up to kXrayRequestSecs per request: run it on the blocking pool or a
// thread of its own. The token cache is the module's only shared state; its lock is held
// for a lookup or an insert, never across a request. Error values carry one sentence
// meant for the administrator, never a secret.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/error.h"
#include "config/xray_config.h"
#include "http/http_client.h"
#include "secrets/keystore.h"

namespace integrations {

inline constexpr std::uint32_t kXrayRequestSecs = 45;
// A cached token is used only while more than this many seconds remain before expiry.
inline constexpr std::int64_t kTokenMarginSecs = 60;
// The lifetime of a token whose expiry cannot be read.
inline constexpr std::int64_t kTokenFallbackSecs = 3600;
inline constexpr std::string_view kDefaultCloudBase = "https://xray.cloud.getxray.app/api/v2";
// The environment variable that points the Cloud API base elsewhere (a private mirror,
// a test peer); unset or blank means kDefaultCloudBase.
inline constexpr std::string_view kCloudBaseVar = "OMBRIX_XRAY_CLOUD_BASE";

struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// The Cloud API base URL, without a trailing "/".
std::string cloud_base();
// The URL with every trailing "/" removed.
std::string_view without_trailing_slashes(std::string_view url);

common::Result<Reply> curl(std::string_view method, std::string_view url, const http::Headers& headers,
                           std::optional<std::string_view> body);

// A bearer token for the client (secret already decrypted); the cache answers unless
// `force`. A failure leaves the cache as it was.
common::Result<std::string> authenticate_cloud(std::string_view client_id, std::string_view client_secret, bool force,
                                               const common::Clock& clock = common::real_clock());

// The "exp" of a JSON Web Token's payload, when it can be read.
std::optional<std::int64_t> token_expiry(std::string_view token);

// (ok, message) for the credentials; their secret in its stored form, decrypted with `keys`.
std::pair<bool, std::string> test_connection(const secrets::Keys& keys, const config::XrayAuth& credentials);

}  // namespace integrations
