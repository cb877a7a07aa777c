/*
 * Sends requests to Xray Cloud or a Jira server and turns client credentials into bearer tokens. A
 * Cloud token request first looks in the process-wide cache under its mutex, then posts the id and
 * secret, reads the expiry out of the returned token and stores both for later callers. The
 * connection test skips that lookup for Cloud, and for Server it sends the decrypted token
 * straight to Jira. Failed requests come back as values carrying a message.
 */
#include "integrations/xray_client.h"

#include <map>
#include <mutex>

#include "common/ascii.h"
#include "common/base64.h"
#include "common/env.h"
#include "common/js_trim.h"
#include "secrets/secret_crypto.h"

namespace integrations {
namespace {

struct CachedToken {
  std::string token;
  std::int64_t expiry = 0;  // Unix seconds
};

// Keyed by client id alone: entries are only added or replaced.
struct TokenCache {
  std::mutex mu;
  // The transparent comparator lets find() take a string_view without building a std::string.
  std::map<std::string, CachedToken, std::less<>> tokens;
};
TokenCache& token_cache() {
  static TokenCache cache;
  return cache;
}

// Strips the quotes of a reply that is a JSON string literal, so "abc" becomes abc; escapes inside
// are left alone.
std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string_view without_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return url;
}

std::string cloud_base() {
  const auto configured = common::var(kCloudBaseVar);
  if (configured && !common::js_is_blank(*configured)) {
    // Copied into a string because the trimmed view must not outlive `configured`.
    return std::string(without_trailing_slashes(common::js_trim(*configured)));
  }
  return std::string(kDefaultCloudBase);
}

// Any HTTP status counts as a reply; an Error means that none was obtained. Callers check the
// status themselves.
common::Result<Reply> curl(std::string_view method, std::string_view url, const http::Headers& headers,
                           std::optional<std::string_view> body) {
  auto r = http::request_private(method, url, headers, body, std::nullopt, kXrayRequestSecs);
  if (!r.ok()) return common::Error(r.error().message());
  return Reply{r->status, std::move(r->body)};
}

std::optional<std::int64_t> token_expiry(std::string_view token) {
  const auto dot = token.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto payload = token.substr(dot + 1);
  // With no second dot, the whole rest of the token is taken as the payload.
  payload = trim_quotes(payload.substr(0, payload.find('.')));
  const auto bytes = common::base64::decode_url_strict(payload);
  if (!bytes) return std::nullopt;
  const auto doc = common::Json::parse(*bytes, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto it = doc.find("exp");
  if (it == doc.end()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so this branch takes the negative ones;
  // the next admits values that fit a signed 64-bit integer. A fraction such as 1.5 gives no
  // expiry.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::nullopt;
}

common::Result<std::string> authenticate_cloud(std::string_view client_id, std::string_view client_secret, bool force,
                                               const common::Clock& clock) {
  const std::int64_t now = common::time_text::unix_seconds(clock.wall());
  auto& cache = token_cache();
  if (!force) {
    std::lock_guard lock(cache.mu);
    const auto it = cache.tokens.find(client_id);
    // With an expiry of 10000 and the margin of 60, the token is reused at 9939 but not at 9940.
    if (it != cache.tokens.end() && now < it->second.expiry - kTokenMarginSecs) return it->second.token;
  }
  common::Json body = common::Json::object();
  body["client_id"] = client_id;
  body["client_secret"] = client_secret;
  // The replace handler substitutes invalid UTF-8 in the credentials, where the default one would
  // throw.
  const std::string text = body.dump(-1, ' ', false, common::Json::error_handler_t::replace);
  const http::Headers headers{{"Content-Type", "application/json"}};
  auto reply = curl("POST", cloud_base() + "/authenticate", headers, text);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->status != 200) {
    return common::Error("Xray authenticate failed (HTTP " + std::to_string(reply->status) +
                         "): " + std::string(common::trim_space(reply->body)));
  }
  std::string token(trim_quotes(common::trim_space(reply->body)));
  if (token.empty()) return common::Error("Xray authenticate returned an empty token");
  // `now` was read before the request: at 1000 an unreadable expiry becomes 4600, which allows
  // reuse through 4539.
  const std::int64_t expiry = token_expiry(token).value_or(now + kTokenFallbackSecs);
  std::lock_guard lock(cache.mu);
  cache.tokens[std::string(client_id)] = CachedToken{token, expiry};
  return token;
}

std::pair<bool, std::string> test_connection(const secrets::Keys& keys, const config::XrayAuth& credentials) {
  if (const auto* server = std::get_if<config::XrayAuth::Server>(&credentials.v)) {
    const std::string token = secrets::decrypt_secret(keys, server->token);
    const http::Headers headers{{"Authorization", "Bearer " + token}};
    auto reply = curl("GET", std::string(without_trailing_slashes(server->base_url)) + "/rest/api/2/myself", headers,
                      std::nullopt);
    if (!reply.ok()) return {false, reply.error().message()};
    if (reply->status == 200) return {true, "Authenticated with Jira (Server/DC)."};
    return {false, "Jira responded HTTP " + std::to_string(reply->status) + ": " +
                       std::string(common::trim_space(reply->body))};
  }
  const auto& cloud = std::get<config::XrayAuth::Cloud>(credentials.v);
  // Forced, because a cached token would pass the test without trying the secret.
  auto token = authenticate_cloud(cloud.client_id, secrets::decrypt_secret(keys, cloud.client_secret), true);
  if (!token.ok()) return {false, token.error().message()};
  return {true, "Authenticated with Xray Cloud."};
}

}  // namespace integrations
