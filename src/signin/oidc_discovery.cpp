/*
 * Fetches, checks and caches a provider's discovery document. provider_metadata refuses an
 * unacceptable issuer, then looks in the cache, and on a miss lets fetch_document request, decode
 * and check the document before storing it. Failures are returned but not cached, so the next call
 * asks the provider again. Callers get copies, so clearing the cache does not affect metadata
 * already handed out.
 */
#include "signin/oidc_discovery.h"

#include <fmt/format.h>

#include <map>
#include <mutex>

#include "common/js_trim.h"
#include "common/record.h"
#include "http/http_client.h"

template <>
struct common::Decoder<signin::ProviderMetadata> {
  static common::Result<signin::ProviderMetadata> decode(const common::Json& v, const Context& cx,
                                                         const std::string& path) {
    auto o = common::Object::open(v, "ProviderMetadata", cx, path);
    if (!o.ok()) return std::move(o).error();
    auto issuer = o->required<std::string>("issuer");
    if (!issuer.ok()) return std::move(issuer).error();
    auto authorization = o->required<std::string>("authorization_endpoint");
    if (!authorization.ok()) return std::move(authorization).error();
    auto token = o->required<std::string>("token_endpoint");
    if (!token.ok()) return std::move(token).error();
    // An absent jwks_uri becomes an empty string and discovery still succeeds; the sign-in
    // callback is what refuses to go on without one.
    auto jwks = o->or_default<std::string>("jwks_uri", "");
    if (!jwks.ok()) return std::move(jwks).error();
    auto end_session = o->optional<std::string>("end_session_endpoint");
    if (!end_session.ok()) return std::move(end_session).error();
    return signin::ProviderMetadata{std::move(issuer).value(), std::move(authorization).value(),
                                    std::move(token).value(), std::move(jwks).value(), std::move(end_session).value()};
  }
};

namespace signin {
namespace {

struct CachedMetadata {
  ProviderMetadata metadata;
  common::Clock::SteadyTime fetched;
};

struct Cache {
  std::mutex mutex;
  // Keyed by issuer, "|" and client id, so two clients of one issuer have separate entries.
  std::map<std::string, CachedMetadata> entries;  // guarded by mutex
};

Cache& cache() {
  static Cache c;
  return c;
}

common::Result<ProviderMetadata> fetch_document(const std::string& issuer) {
  const std::string url = std::string(without_trailing_slashes(issuer)) + std::string(kDiscoveryPath);
  const http::Headers headers = {{"Accept", "application/json"}};
  auto reply = exchange("GET", url, headers, std::nullopt);
  if (!reply.ok()) return std::move(reply).error().with_context(std::string(kDiscoveryUnreachable));
  if (reply->status < 200 || reply->status > 299) {
    return common::Error(fmt::format(fmt::runtime(kDiscoveryStatus), reply->status));
  }
  auto doc = common::decode_text<ProviderMetadata>(reply->body);
  if (!doc.ok()) return std::move(doc).error().with_context(std::string(kDiscoveryUnparsable));
  // Only trailing slashes are forgiven: a configured issuer ending in "/" matches a document that
  // leaves it out, but a differing path or letter case does not.
  if (without_trailing_slashes(doc->issuer) != without_trailing_slashes(common::js_trim(issuer))) {
    return common::Error(std::string(kIssuerMismatch));
  }
  // These two addresses come from the provider's answer, so the check of the configured issuer
  // does not cover them. An empty jwks_uri is let through here.
  if (!is_allowed_issuer(doc->token_endpoint) || (!doc->jwks_uri.empty() && !is_allowed_issuer(doc->jwks_uri))) {
    return common::Error(std::string(kEndpointRefused));
  }
  return std::move(doc).value();
}

}  // namespace

common::Result<http::Response> exchange(std::string_view method, std::string_view url, const http::Headers& headers,
                                        std::optional<std::string_view> body) {
  auto reply = http::request(method, url, headers, body, kRequestTimeoutSecs);
  // Turning status 0 into an error lets callers treat a successful result as a real HTTP answer
  // and test only its range.
  if (reply.ok() && reply->status == 0) return common::Error("no answer from " + std::string(url));
  return reply;
}

// The result is a view into the argument and must not outlive that text. A text of slashes alone
// becomes empty.
std::string_view without_trailing_slashes(std::string_view issuer) {
  while (!issuer.empty() && issuer.back() == '/') issuer.remove_suffix(1);
  return issuer;
}

bool is_allowed_issuer(std::string_view issuer) {
  const std::string_view s = common::js_trim(issuer);
  // The scheme is compared byte for byte, so one in capitals is refused.
  if (s.starts_with("https://")) return true;
  if (!s.starts_with("http://")) return false;
  const std::string_view rest = s.substr(7);
  if (rest.starts_with("[::1]")) return true;
  const std::string_view host = rest.substr(0, rest.find_first_of(":/"));
  return host == "localhost" || host == "127.0.0.1";
}

common::Result<ProviderMetadata> provider_metadata(const config::OidcConfig& config, const common::Clock& clock) {
  if (!is_allowed_issuer(config.issuer)) return common::Error(std::string(kIssuerRefused));
  const std::string key = config.issuer + "|" + config.client_id;
  {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    const auto it = c.entries.find(key);
    // The age is cut to whole seconds: 3599.9 s counts as 3599 and is still served, 3600 s is
    // fetched anew.
    if (it != c.entries.end() &&
        std::chrono::duration_cast<std::chrono::seconds>(clock.steady() - it->second.fetched) < kCacheMaxAge) {
      return it->second.metadata;
    }
  }
  // The lock is released by now, so a slow provider does not block lookups for others. Two callers
  // that miss together both fetch, and the later insertion replaces the earlier.
  auto doc = fetch_document(config.issuer);
  if (!doc.ok()) return doc;
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  // The clock is read again after the fetch, so the time spent waiting does not count towards the
  // entry's age.
  c.entries.insert_or_assign(key, CachedMetadata{*doc, clock.steady()});
  return doc;
}

void invalidate_cache() {
  Cache& c = cache();
  std::lock_guard lock(c.mutex);
  c.entries.clear();
}

std::pair<bool, std::string> test_connection(const config::OidcConfig& config) {
  // Without this, a document cached earlier could hide an issuer that has stopped answering.
  // Entries of other configurations go too and are fetched again when next needed.
  invalidate_cache();
  auto doc = provider_metadata(config);
  if (!doc.ok()) return {false, doc.error().headline()};
  return {true, fmt::format(fmt::runtime(kDiscoverySucceeded), doc->issuer)};
}

}  // namespace signin
