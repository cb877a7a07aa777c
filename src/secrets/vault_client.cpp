/*
 * Reads secrets from a Vault server over HTTP and keeps both the login token and the fields it has
 * read for reuse. A read goes from read_path through read_data and get_with_token to client_token,
 * which returns the held token, renews it or logs in. Fetched fields are stored in the client's
 * own cache and in the shared VaultReads, where stale can find them later without a call. The
 * methods are const but change the token slot and the caches, so each access to those takes the
 * matching mutex and releases it before any HTTP call.
 */
#include "secrets/vault_client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/utf8.h"

namespace secrets {

namespace {

constexpr std::string_view kContentJson = "application/json";
// A lease this long is as good as forever; capping it keeps instant arithmetic in range.
constexpr std::uint64_t kMaxValiditySecs = 10ull * 365 * 24 * 3600;

// read_data starts its 404 error with this text and is_not_found recognises the error by it, so
// both must keep using this one constant.
constexpr std::string_view kNoSecretAt = "No secret at ";

bool ok_status(std::uint16_t s) { return s >= 200 && s <= 299; }

// Two thirds of "lease_duration", rounded down, at least one second; one second when the
// lease is missing, negative, fractional or not a number.
std::chrono::seconds validity(const common::Json& auth) {
  // One second is the shortest validity given, so a login answer without a usable lease still
  // yields a token that can serve the call at hand.
  std::uint64_t secs = 1;
  if (auth.is_object()) {
    const auto it = auth.find("lease_duration");
    const bool whole = it != auth.end() && it->is_number_integer();
    if (whole && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
      const std::uint64_t lease = it->get<std::uint64_t>();
      // Dividing before multiplying keeps a huge lease from overflowing, and the second term
      // restores what the division dropped. A lease of 100 gives 33 * 2 + 1 * 2 / 3 = 66, and a
      // lease of 5 gives 2 + 4 / 3 = 3.
      secs = lease / 3 * 2 + (lease % 3) * 2 / 3;
    }
  }
  if (secs < 1) secs = 1;
  if (secs > kMaxValiditySecs) secs = kMaxValiditySecs;
  return std::chrono::seconds(secs);
}

// Only a JSON true counts. A missing flag or one of another type means the client logs in again
// instead of renewing.
bool renewable_flag(const common::Json& auth) {
  const auto it = auth.find("renewable");
  return it != auth.end() && it->is_boolean() && it->get<bool>();
}

// The whole file as UTF-8 text. A folder, a read error and bytes that are not UTF-8 are
// failures (the system's text, or a plain one for the encoding).
common::Result<std::string> read_text_file(const std::string& path) {
  auto text = common::read_file(path);
  if (!text.ok()) return std::move(text).error();
  // login puts this text into a JSON body, and JSON text has to be UTF-8.
  if (!common::is_valid(*text)) return common::Error("the file is not valid UTF-8");
  return text;
}

}  // namespace

// Compares the start of the headline, since rfind with position 0 can match only there.
bool is_not_found(const common::Error& error) { return error.headline().rfind(kNoSecretAt, 0) == 0; }

common::Result<std::unique_ptr<VaultClient>> VaultClient::create(VaultConfig config, VaultReads& reads,
                                                                 const common::Clock& clock) {
  if (config.ca_bundle) {
    struct stat st {};
    if (::stat(config.ca_bundle->c_str(), &st) != 0) {
      return common::Error(common::Error::errno_text(errno))
          .with_context(fmt::format("The CA bundle at {} cannot be read", *config.ca_bundle));
    }
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<VaultClient>(new VaultClient(std::move(config), reads, clock));
}

// A fixed token was not obtained by a login of this client, so it is left valid. Otherwise the
// token is copied under the lock and revoked after the lock is released; the short time limit
// bounds how long destruction can wait for the server.
VaultClient::~VaultClient() {
  if (std::holds_alternative<TokenLogin>(config_.auth)) return;
  std::optional<Token> held;
  {
    std::lock_guard lock(token_mutex_);
    held = token_;
  }
  if (!held) return;
  // The outcome is of no interest: a token that cannot be revoked expires by itself.
  (void)http::request_private("POST", api_base(config_.addr) + "auth/token/revoke-self",
                              namespace_header({{"X-Vault-Token", held->token}}), "{}", ca_bundle(), kRevokeTimeout);
}

// The view points into config_, which is const, so it stays valid as long as the client lives.
std::optional<std::string_view> VaultClient::ca_bundle() const {
  if (!config_.ca_bundle) return std::nullopt;
  return std::string_view(*config_.ca_bundle);
}

http::Headers VaultClient::namespace_header(http::Headers headers) const {
  if (!config_.namespace_.empty()) headers.emplace_back("X-Vault-Namespace", config_.namespace_);
  return headers;
}

// Each failure gives none without a reason, because client_token then falls through to login,
// whose error is the one reported.
std::optional<Token> VaultClient::renew(const Token& held) const {
  auto resp =
      http::request_private("POST", api_base(config_.addr) + "auth/token/renew-self",
                            namespace_header({{"X-Vault-Token", held.token}}), "{}", ca_bundle(), kRenewTimeout);
  if (!resp.ok() || !ok_status(resp->status)) return std::nullopt;
  auto body = common::parse(resp->body);
  if (!body.ok() || !body->is_object() || !body->contains("auth")) return std::nullopt;
  const auto& auth = (*body)["auth"];
  // The token text is carried over and only its lifetime is new. An "auth" that is not an object,
  // such as null, gives one second and no renewal, so the call after that second logs in.
  return Token{held.token, now() + validity(auth), auth.is_object() && renewable_flag(auth)};
}

common::Result<Token> VaultClient::login() const {
  if (const auto* fixed = std::get_if<TokenLogin>(&config_.auth)) {
    // No request is made for a fixed token. When the hour is over, client_token comes back here,
    // since the token is not renewable, and gets the same text for another hour.
    return Token{fixed->token, now() + std::chrono::seconds(3600), false};
  }
  std::string url = api_base(config_.addr);
  common::Json object = common::Json::object();
  if (const auto* approle = std::get_if<AppRoleLogin>(&config_.auth)) {
    url += "auth/approle/login";
    object["role_id"] = approle->role_id;
    object["secret_id"] = approle->secret_id;
  } else {
    const auto& k8s = std::get<KubernetesLogin>(config_.auth);
    // The file is read again at each login, so a token replaced on disk since the last login is
    // picked up.
    auto jwt = read_text_file(k8s.jwt_path);
    if (!jwt.ok()) {
      return std::move(jwt).error().with_context(
          fmt::format("Could not read the service account token at {}", k8s.jwt_path));
    }
    url += "auth/kubernetes/login";
    // Surrounding whitespace, such as a final line break in the file, must not become part of the
    // token.
    object["jwt"] = std::string(common::js_trim(*jwt));
    object["role"] = k8s.role;
  }
  auto resp = http::request_private("POST", url, namespace_header({{"Content-Type", std::string(kContentJson)}}),
                                    common::compact(object), ca_bundle(), kLoginTimeout);
  if (!resp.ok()) return std::move(resp).error();
  if (!ok_status(resp->status)) {
    return common::Error(fmt::format("Vault login failed with {}: {}", resp->status, resp->first_line()));
  }
  auto body = common::parse(resp->body);
  if (!body.ok()) {
    return std::move(body).error().with_context("Vault login returned a body that is not JSON");
  }
  if (!body->is_object() || !body->contains("auth")) {
    return common::Error("Vault login response had no auth object");
  }
  // An "auth" member that is not an object (null, say) carries no token.
  const auto& auth = (*body)["auth"];
  if (!auth.is_object() || !auth.contains("client_token") || !auth["client_token"].is_string()) {
    return common::Error("Vault login response carried no client_token");
  }
  return Token{auth["client_token"].get<std::string>(), now() + validity(auth), renewable_flag(auth)};
}

// Works on a copy of the slot, because renew and login block on HTTP and must run without the
// lock. Callers that find the token expired at the same time may each renew or log in; each
// returns the token it obtained, and the slot keeps the one stored last.
common::Result<std::string> VaultClient::client_token() const {
  std::optional<Token> held;
  {
    std::lock_guard lock(token_mutex_);
    held = token_;
  }
  if (held && now() < held->expires) return held->token;
  // Renewal starts only after the held validity has passed, which is at two thirds of the lease.
  // With a lease of 3600 seconds that is after 2400, leaving 1200 in which the server still
  // accepts the token for renewal.
  if (held && held->renewable) {
    if (auto renewed = renew(*held)) {
      std::lock_guard lock(token_mutex_);
      token_ = *renewed;
      return renewed->token;
    }
  }
  auto fresh = login();
  if (!fresh.ok()) return std::move(fresh).error();
  std::lock_guard lock(token_mutex_);
  token_ = *fresh;
  return fresh->token;
}

common::Result<http::Headers> VaultClient::private_headers() const {
  auto token = client_token();
  if (!token.ok()) return std::move(token).error();
  return namespace_header({{"X-Vault-Token", std::move(token).value()}});
}

// An HTTP error status is not a failure here: the response is returned as it is, and the caller
// must check its status.
common::Result<http::Response> VaultClient::get_with_token(std::string_view url) const {
  auto headers = private_headers();
  if (!headers.ok()) return std::move(headers).error();
  return http::request_private("GET", url, *headers, std::nullopt, ca_bundle(), kReadTimeout);
}

// Reports the flag of whatever is in the slot, even when that token has expired; it never logs in.
std::optional<bool> VaultClient::token_is_renewable() const {
  std::lock_guard lock(token_mutex_);
  if (!token_) return std::nullopt;
  return token_->renewable;
}

common::Result<Health> VaultClient::health() const {
  // No token and no namespace, but the same trust as every other call.
  auto resp = http::request_private("GET", api_base(config_.addr) + "sys/health", {}, std::nullopt, ca_bundle(),
                                    kHealthTimeout);
  if (!resp.ok()) return std::move(resp).error();
  const auto s = resp->status;
  // ok_status would not do here: 429, 472 and 473 are accepted and their body is read, while a
  // status such as 204 or 503 ends in the error before any parsing.
  if (s != 200 && s != 429 && s != 472 && s != 473) {
    return common::Error(fmt::format("Vault health check returned {}", s));
  }
  auto body = common::parse(resp->body);
  if (!body.ok()) {
    return std::move(body).error().with_context("The health endpoint returned a body that is not JSON");
  }
  // Members that are missing or of the wrong type leave the defaults, so a JSON body that is not
  // an object still gives a Health with an empty version.
  Health h;
  if (body->is_object()) {
    if (const auto it = body->find("version"); it != body->end() && it->is_string()) {
      h.version = it->get<std::string>();
    }
    if (const auto it = body->find("sealed"); it != body->end() && it->is_boolean()) {
      h.sealed = it->get<bool>();
    }
  }
  h.enterprise = h.version.find("+ent") != std::string::npos;
  return h;
}

common::Result<common::Json> VaultClient::read_data(const Reference& ref) const {
  const std::string url = ref.read_url(config_.addr);
  auto resp = get_with_token(url);
  if (!resp.ok()) return std::move(resp).error();
  if (resp->status == 403) {
    // The token may have been revoked or lost its policy since the login: drop it (no
    // revoke) and try once more with a fresh login.
    {
      std::lock_guard lock(token_mutex_);
      token_.reset();
    }
    // With the slot empty, client_token skips renewal and goes straight to login. There is no
    // second retry: another 403 becomes the policy error below.
    resp = get_with_token(url);
    if (!resp.ok()) return std::move(resp).error();
  }

  const std::string where = ref.mount + "/" + ref.path;
  const auto s = resp->status;
  if (s == 403) {
    return common::Error(fmt::format("The vault refused to read {} - the token's policy does not grant it", where));
  }
  // Has to come before the general status check, or a missing secret would get the generic text
  // and is_not_found would no longer recognise it.
  if (s == 404) return common::Error(std::string(kNoSecretAt) + where);
  if (!ok_status(s)) {
    return common::Error(fmt::format("Vault returned {} for {}: {}", s, where, resp->first_line()));
  }
  auto body = common::parse(resp->body);
  if (!body.ok()) return std::move(body).error().with_context("Vault returned a body that is not JSON");
  if (body->is_object()) {
    // KV version 2 wraps the secret's fields in a second "data" object beside its metadata, so
    // both levels must be objects.
    const auto outer = body->find("data");
    if (outer != body->end() && outer->is_object()) {
      const auto inner = outer->find("data");
      if (inner != outer->end() && inner->is_object()) return *inner;
    }
  }
  return common::Error("Vault response had no data.data object - is the mount KV v2?");
}

common::Result<FieldMap> VaultClient::read_path(const Reference& ref) const {
  const std::string url = ref.read_url(config_.addr);
  const bool caching = config_.cache_ttl.count() > 0;
  if (caching) {
    std::lock_guard lock(cache_mutex_);
    const auto it = cache_.find(url);
    // An entry is served only while younger than the lifetime: with 300 seconds, one aged 299 is
    // returned and one aged 300 is fetched again. The URL includes any version, so each version
    // has its own entry.
    if (it != cache_.end() && now() - it->second.first < config_.cache_ttl) return it->second.second;
  }

  auto data = read_data(ref);
  // A failed read leaves both caches untouched, so stale can still answer from an earlier one.
  if (!data.ok()) return std::move(data).error();
  FieldMap fields = string_members(*data);

  const Instant stored = now();
  {
    std::lock_guard lock(reads_.mutex);
    // Stored even when this client's own cache is off. The namespace is part of the key because
    // the same URL names different secrets in different namespaces; cache_ can do without it, as
    // one client has one namespace.
    reads_.entries[{config_.namespace_, url}] = {stored, fields};
  }
  if (caching) {
    std::lock_guard lock(cache_mutex_);
    cache_[url] = {stored, fields};
  }
  return fields;
}

std::optional<std::pair<std::string, std::chrono::nanoseconds>> VaultClient::stale(const Reference& ref,
                                                                                   std::string_view field) const {
  const std::string url = ref.read_url(config_.addr);
  const std::string key(field);
  {
    std::lock_guard lock(cache_mutex_);
    const auto it = cache_.find(url);
    if (it != cache_.end()) {
      // An own entry without the field does not end the search; the shared entry is tried next.
      const auto f = it->second.second.find(key);
      if (f != it->second.second.end()) return std::pair{f->second, now() - it->second.first};
    }
  }
  std::lock_guard lock(reads_.mutex);
  const auto it = reads_.entries.find({config_.namespace_, url});
  if (it == reads_.entries.end()) return std::nullopt;
  const auto f = it->second.second.find(key);
  const auto age = now() - it->second.first;
  // With a lifetime of zero any age is too old, so the shared entry never answers.
  if (f == it->second.second.end() || age >= config_.cache_ttl) return std::nullopt;
  return std::pair{f->second, std::chrono::nanoseconds(age)};
}

// Erases just this exact URL; an entry stored for the same path with a version in its URL stays.
// The two locks are taken one after the other, never nested.
void VaultClient::forget(const std::string& url) const {
  {
    std::lock_guard lock(cache_mutex_);
    cache_.erase(url);
  }
  std::lock_guard lock(reads_.mutex);
  reads_.entries.erase({config_.namespace_, url});
}

common::Result<std::string> unwrap_secret_id(std::string_view addr, std::string_view namespace_,
                                             std::optional<std::string_view> ca_bundle,
                                             std::string_view wrapping_token) {
  // The wrapping token itself authenticates the call, so no login is needed beforehand.
  http::Headers headers{{"X-Vault-Token", std::string(wrapping_token)}, {"Content-Type", std::string(kContentJson)}};
  if (!namespace_.empty()) headers.emplace_back("X-Vault-Namespace", std::string(namespace_));
  auto resp =
      http::request_private("POST", api_base(addr) + "sys/wrapping/unwrap", headers, "{}", ca_bundle, kUnwrapTimeout);
  if (!resp.ok()) return std::move(resp).error();
  // As the token works once, a caller cannot repeat the call after a successful answer and has to
  // keep the returned secret ID.
  if (!ok_status(resp->status)) {
    return common::Error(
        fmt::format("Unwrapping failed with {}. A wrapping token is single use: if it was already redeemed, "
                    "somebody else has this secret_id and it must be reissued.",
                    resp->status));
  }
  auto body = common::parse(resp->body);
  if (!body.ok()) return std::move(body).error().with_context("Unwrapping returned a body that is not JSON");
  if (body->is_object()) {
    const auto data = body->find("data");
    if (data != body->end() && data->is_object()) {
      const auto id = data->find("secret_id");
      if (id != data->end() && id->is_string()) return id->get<std::string>();
    }
  }
  return common::Error("The wrapped payload carried no secret_id - was the wrong thing wrapped?");
}

}  // namespace secrets
