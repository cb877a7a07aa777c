/*
 * Runs the OpenID Connect authorization code sign-in with PKCE, from the redirect to the provider
 * to a verified identity. build_start_url stores a verifier and a nonce under a random state and
 * puts the state, the nonce and the verifier's hash into the URL. handle_callback takes that entry
 * out by its state, trades the code for an id_token, fetches the signing keys and has
 * verify_id_token check signature and claims. It then compares the nonce and picks the user name.
 * The pending logins are the state shared between the two steps, guarded by one mutex that is not
 * held during requests.
 */
#include "signin/oidc_flow.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <map>
#include <mutex>

#include "common/base64.h"
#include "common/js_trim.h"
#include "common/random.h"
#include "common/record.h"
#include "common/utf8.h"
#include "dashboard/app_state.h"
#include "http/http_client.h"
#include "secrets/secret_crypto.h"
#include "signin/oidc_discovery.h"
#include "signin/oidc_mapping.h"
#include "tokens/jwt_rsa.h"

namespace signin {
namespace {

// "openid" is what makes the provider issue an id_token; "email" and "profile" ask for the claims
// user_name_of reads.
constexpr std::string_view kScope = "openid email profile";
constexpr std::string_view kUnknownState = "Unknown or expired login state.";
constexpr std::string_view kTokenExchangeFailed = "Token exchange failed";
constexpr std::string_view kTokenStatus = "Token endpoint returned HTTP {}: {}";
constexpr std::string_view kTokenUnparsable = "Token response could not be parsed";
constexpr std::string_view kNoIdToken = "The token response carried no id_token.";
constexpr std::string_view kNoJwksUri = "The issuer published no jwks_uri, so the id_token cannot be verified.";
constexpr std::string_view kHeaderUnreadable = "id_token header could not be read";
constexpr std::string_view kJwksUnreachable = "Could not fetch the issuer's signing keys";
constexpr std::string_view kJwksStatus = "JWKS endpoint returned HTTP {}";
constexpr std::string_view kJwksUnparsable = "JWKS could not be parsed";
constexpr std::string_view kNoUsableKey = "The issuer published no usable RSA key for this id_token.";
constexpr std::string_view kVerificationFailed = "id_token verification failed: {}";
constexpr std::string_view kNonceMismatch = "id_token nonce does not match this login.";
constexpr std::string_view kNoSubject = "id_token has no subject.";
constexpr std::string_view kEmailUnverified = "id_token e-mail address is not verified, so it cannot name an account.";

// What the callback needs from the start of the same login. The verifier stays here until the
// token exchange; the browser's URL carries only its hash.
struct Pending {
  std::string verifier;
  std::string nonce;
  common::Clock::SteadyTime created;
};

struct PendingStore {
  std::mutex mutex;
  std::map<std::string, Pending> entries;  // guarded by mutex

  // Drops logins whose age in whole seconds has reached kPendingMaxAge. The caller must hold
  // mutex. It runs on each start and each callback, so abandoned logins do not pile up while
  // sign-ins go on.
  void purge(common::Clock::SteadyTime now) {
    std::erase_if(entries, [now](const auto& e) {
      return std::chrono::duration_cast<std::chrono::seconds>(now - e.second.created) >= kPendingMaxAge;
    });
  }
};

PendingStore& pending_store() {
  static PendingStore s;
  return s;
}

// Encodes the raw digest bytes, not their hex form, as the S256 challenge method demands.
std::string sha256_url(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha256(), nullptr);
  return common::base64::encode_url(std::string_view(reinterpret_cast<const char*>(md), len));
}

// An endpoint may already carry a query, which must then be continued with "&" instead of opened a
// second time.
std::string_view joiner(std::string_view endpoint) { return endpoint.find('?') == std::string_view::npos ? "?" : "&"; }

struct Jwk {
  std::string kid, kty, alg, n, e;
};

common::Result<std::vector<Jwk>> read_jwks(std::string_view text) {
  auto doc = common::parse_document(text);
  if (!doc.ok()) return std::move(doc).error();
  common::Context cx;
  // Passes on the repeated keys the parser noted, since the parsed value alone may no longer show
  // them.
  cx.duplicates = &doc->duplicates;
  auto o = common::Object::open(doc->value, "Jwks", cx, "");
  if (!o.ok()) return std::move(o).error();
  if (auto s = o->check_once("keys"); !s.ok()) return std::move(s).error();
  std::vector<Jwk> keys;
  const common::Json* list = o->find("keys");
  // No "keys" member reads as an empty set, which verify_id_token then reports as no usable key,
  // not as a parse failure.
  if (list == nullptr) return keys;
  if (!list->is_array()) return common::invalid_type(*list, "a sequence", cx, "/keys");
  for (std::size_t i = 0; i < list->size(); ++i) {
    const std::string path = common::child_path("/keys", i);
    auto k = common::Object::open((*list)[i], "Jwk", cx, path);
    // One unreadable entry fails the whole set, even when another entry would have matched the
    // token.
    if (!k.ok()) return std::move(k).error();
    Jwk jwk;
    // Pairs each JSON name with the field it fills. An absent member becomes an empty string,
    // which is how verify_id_token recognises a key without modulus or exponent.
    for (auto [name, member] : {std::pair{"kid", &Jwk::kid}, std::pair{"kty", &Jwk::kty}, std::pair{"alg", &Jwk::alg},
                                std::pair{"n", &Jwk::n}, std::pair{"e", &Jwk::e}}) {
      auto v = k->or_default<std::string>(name, "");
      if (!v.ok()) return std::move(v).error();
      jwk.*member = std::move(v).value();
    }
    keys.push_back(std::move(jwk));
  }
  return keys;
}

common::Result<std::string> read_id_token(std::string_view text) {
  auto doc = common::parse_document(text);
  if (!doc.ok()) return std::move(doc).error();
  common::Context cx;
  cx.duplicates = &doc->duplicates;
  auto o = common::Object::open(doc->value, "TokenResponse", cx, "");
  if (!o.ok()) return std::move(o).error();
  // An absent id_token gives an empty string, so the caller can tell a readable answer without a
  // token from one it could not parse.
  return o->or_default<std::string>("id_token", "");
}

// Checks expiry, issuer and audience, in that order, and reports the first that fails. It says
// nothing about the signature, so it must run on claims that verify_rsa has already accepted.
common::Status check_claims(const common::Json& claims, std::string_view issuer, std::string_view client_id,
                            std::uint64_t now_secs) {
  const auto exp = claims.find("exp");
  if (exp == claims.end() || !exp->is_number()) return common::Error("the token carries no exp");
  const double exp_secs = exp->get<double>();
  // The leeway absorbs clock differences between the two machines. With exp 1000 and a leeway of L
  // seconds, the token is accepted up to and including 1000 + L. Reading exp as a double also
  // admits fractional values.
  if (exp_secs + static_cast<double>(kExpLeewaySecs) < static_cast<double>(now_secs)) {
    return common::Error("the token has expired");
  }
  const auto iss = claims.find("iss");
  // An exact comparison: unlike in discovery, a trailing slash makes a difference here.
  if (iss == claims.end() || !iss->is_string() || *iss != issuer) {
    return common::Error("the token's issuer is not the provider's");
  }
  const auto aud = claims.find("aud");
  bool audience = false;
  // The audience may be one string or an array; in an array, one element equal to the client id is
  // enough, and elements that are not strings are passed over.
  if (aud != claims.end() && aud->is_string()) audience = *aud == client_id;
  if (aud != claims.end() && aud->is_array()) {
    for (const auto& a : *aud) audience = audience || (a.is_string() && a == client_id);
  }
  if (!audience) return common::Error("the token is not meant for this client");
  return {};
}

// Picks the account name: the e-mail address, else preferred_username, else the subject. Missing,
// non-text and blank values fall through to the next choice.
common::Result<std::string> user_name_of(const common::Json& claims) {
  for (const char* key : {"email", "preferred_username"}) {
    const auto it = claims.find(key);
    if (it == claims.end() || !it->is_string()) continue;
    const std::string text = it->get<std::string>();
    const std::string_view trimmed = common::js_trim(text);
    if (trimmed.empty()) continue;
    if (std::string_view(key) == "email") {
      const auto verified = claims.find("email_verified");
      // An unverified address ends the sign-in instead of falling through to preferred_username.
      // Only the JSON value true counts: an absent claim or the text "true" is refused.
      if (verified == claims.end() || *verified != true) return common::Error(std::string(kEmailUnverified));
    }
    return std::string(trimmed);
  }
  // Relies on handle_callback having checked that "sub" is a non-empty string.
  return std::string(common::js_trim(claims["sub"].get<std::string>()));
}

// Uses the wall clock because exp is in Unix time; the age of pending logins is measured on the
// steady clock, which clock changes do not move.
std::uint64_t unix_now(const common::Clock& clock) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(clock.wall().time_since_epoch()).count());
}

}  // namespace

std::string random_token(std::size_t bytes) { return common::base64::encode_url(common::random_source::bytes(bytes)); }

common::Result<std::string> build_start_url(const config::OidcConfig& config, std::string* state_out,
                                            const common::Clock& clock) {
  // Comes first so that a failed discovery leaves no pending login behind.
  auto meta = provider_metadata(config, clock);
  if (!meta.ok()) return std::move(meta).error();
  // Three independent values: the verifier proves at the token endpoint who began the login, the
  // state finds the pending entry, and the nonce ties the id_token to it.
  const std::string verifier = random_token(32);
  const std::string challenge = sha256_url(verifier);
  const std::string state = random_token(16);
  const std::string nonce = random_token(16);
  {
    PendingStore& s = pending_store();
    std::lock_guard lock(s.mutex);
    s.purge(clock.steady());
    // Stored before the URL is handed out, so the callback finds the entry however quickly the
    // browser returns.
    s.entries.insert_or_assign(state, Pending{verifier, nonce, clock.steady()});
  }
  if (state_out != nullptr) *state_out = state;
  using http::percent_encode;
  // The endpoint is used as published; the values that vary are percent-encoded so that a "&" or
  // "=" inside one cannot split the query.
  return meta->authorization_endpoint + std::string(joiner(meta->authorization_endpoint)) +
         "response_type=code&client_id=" + percent_encode(config.client_id) +
         "&redirect_uri=" + percent_encode(config.redirect_uri) + "&scope=" + percent_encode(kScope) +
         "&code_challenge=" + percent_encode(challenge) + "&code_challenge_method=S256&state=" + percent_encode(state) +
         "&nonce=" + percent_encode(nonce);
}

// Tries each suitable key until one yields both a valid signature and acceptable claims, and
// returns those claims. The nonce and the subject are left to handle_callback, which knows the
// pending login.
common::Result<common::Json> verify_id_token(std::string_view id_token, std::string_view jwks_json,
                                             std::string_view issuer, std::string_view client_id,
                                             std::uint64_t now_secs) {
  const auto header = tokens::read_header(id_token);
  if (!header) return common::Error(std::string(kHeaderUnreadable));
  auto keys = read_jwks(jwks_json);
  if (!keys.ok()) return std::move(keys).error().with_context(std::string(kJwksUnparsable));
  // Points into keys, which must stay unchanged while the candidates are in use.
  std::vector<const Jwk*> candidates;
  for (const Jwk& k : *keys) {
    if (k.kty != "RSA" || k.n.empty() || k.e.empty()) continue;
    // A token that names a kid is tried only against keys with that same kid; without one, every
    // complete RSA key is a candidate.
    if (header->kid && k.kid != *header->kid) continue;
    candidates.push_back(&k);
  }
  if (candidates.empty()) return common::Error(std::string(kNoUsableKey));
  std::string last_failure;
  for (const Jwk* k : candidates) {
    // The algorithm comes from the published key, not from the token's own header, so the token
    // has no say in how it is verified. A key without an alg is used as RS256.
    const auto alg = k->alg == "RS384"   ? tokens::RsaAlg::kRS384
                     : k->alg == "RS512" ? tokens::RsaAlg::kRS512
                                         : tokens::RsaAlg::kRS256;
    auto claims = tokens::verify_rsa(id_token, k->n, k->e, alg);
    if (!claims.ok()) {
      // Only the latest reason is kept: when three candidates fail, the final message carries the
      // third one's.
      last_failure = claims.error().headline();
      continue;
    }
    if (auto s = check_claims(*claims, issuer, client_id, now_secs); !s.ok()) {
      last_failure = s.error().headline();
      continue;
    }
    return claims;
  }
  return common::Error(fmt::format(fmt::runtime(kVerificationFailed), last_failure));
}

common::Result<OidcIdentity> handle_callback(const secrets::Keys& keys, const config::OidcConfig& config,
                                             std::string_view code, std::string_view state,
                                             const common::Clock& clock) {
  Pending pending;
  {
    PendingStore& s = pending_store();
    std::lock_guard lock(s.mutex);
    // Purging before the lookup makes an expired state look the same as an unknown one.
    s.purge(clock.steady());
    const auto it = s.entries.find(std::string(state));
    if (it == s.entries.end()) return common::Error(std::string(kUnknownState));
    pending = std::move(it->second);
    // A state works once. It is gone before any request is made, so a repeated callback, or a
    // retry after a later failure, has to begin a new login.
    s.entries.erase(it);
  }
  auto meta = provider_metadata(config, clock);
  if (!meta.ok()) return std::move(meta).error();
  // No configured secret means a public client: nothing is decrypted, and client_secret is left
  // out of the form.
  const std::string secret =
      config.client_secret.empty() ? std::string() : secrets::decrypt_secret(keys, config.client_secret);
  using http::percent_encode;
  std::string body = "grant_type=authorization_code&code=" + percent_encode(code) +
                     "&redirect_uri=" + percent_encode(config.redirect_uri) +
                     "&client_id=" + percent_encode(config.client_id) +
                     "&code_verifier=" + percent_encode(pending.verifier);
  if (!secret.empty()) body += "&client_secret=" + percent_encode(secret);
  const http::Headers form = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  auto reply = exchange("POST", meta->token_endpoint, form, std::string_view(body));
  if (!reply.ok()) return std::move(reply).error().with_context(std::string(kTokenExchangeFailed));
  if (reply->status < 200 || reply->status > 299) {
    std::string excerpt;
    std::size_t count = 0;
    // Counts code points, not bytes, and copies each one whole, so the excerpt does not end inside
    // a multi-byte character. A two-byte letter uses up one of the kTokenErrorExcerpt places.
    for (std::size_t i = 0; i < reply->body.size() && count < kTokenErrorExcerpt; ++count) {
      std::size_t next = i;
      common::next_code_point(reply->body, next);
      excerpt.append(reply->body, i, next - i);
      i = next;
    }
    return common::Error(fmt::format(fmt::runtime(kTokenStatus), reply->status, std::string(common::js_trim(excerpt))));
  }
  auto id_token = read_id_token(reply->body);
  if (!id_token.ok()) return std::move(id_token).error().with_context(std::string(kTokenUnparsable));
  if (id_token->empty()) return common::Error(std::string(kNoIdToken));
  if (meta->jwks_uri.empty()) return common::Error(std::string(kNoJwksUri));
  // verify_id_token reads the header again; looking here first saves a request for the keys when
  // the token is malformed.
  if (!tokens::read_header(*id_token)) return common::Error(std::string(kHeaderUnreadable));
  const http::Headers accept = {{"Accept", "application/json"}};
  auto jwks = exchange("GET", meta->jwks_uri, accept, std::nullopt);
  if (!jwks.ok()) return std::move(jwks).error().with_context(std::string(kJwksUnreachable));
  if (jwks->status < 200 || jwks->status > 299) {
    return common::Error(fmt::format(fmt::runtime(kJwksStatus), jwks->status));
  }
  // Expects the issuer as the discovery document spells it, not as configured, because the two may
  // differ in trailing slashes.
  auto claims = verify_id_token(*id_token, jwks->body, meta->issuer, config.client_id, unix_now(clock));
  if (!claims.ok()) return std::move(claims).error();
  const auto nonce = claims->find("nonce");
  // A valid signature does not show which login a token belongs to; the nonce stored at the start
  // does.
  if (nonce == claims->end() || !nonce->is_string() || *nonce != pending.nonce) {
    return common::Error(std::string(kNonceMismatch));
  }
  const auto sub = claims->find("sub");
  // Must come before user_name_of, which may fall back to the subject without checking it.
  if (sub == claims->end() || !sub->is_string() || sub->get<std::string>().empty()) {
    return common::Error(std::string(kNoSubject));
  }
  auto username = user_name_of(*claims);
  if (!username.ok()) return std::move(username).error();
  return OidcIdentity{sub->get<std::string>(), meta->issuer, std::move(username).value(),
                      signin::extract_groups(*claims, config), std::move(*id_token)};
}

// Returns nothing when discovery fails or the provider publishes no end_session_endpoint, so the
// caller must be able to log out without the provider. The metadata may come from the cache;
// otherwise this waits for a request.
std::optional<std::string> build_logout_url(const config::OidcConfig& config, std::string_view post_logout_redirect_uri,
                                            const std::optional<std::string>& id_token_hint) {
  auto meta = provider_metadata(config);
  if (!meta.ok() || !meta->end_session_endpoint) return std::nullopt;
  const std::string& endpoint = *meta->end_session_endpoint;
  std::string url = endpoint + std::string(joiner(endpoint)) +
                    "post_logout_redirect_uri=" + http::percent_encode(post_logout_redirect_uri) +
                    "&client_id=" + http::percent_encode(config.client_id);
  // An absent or empty hint is left out entirely instead of being sent as an empty parameter.
  if (id_token_hint && !id_token_hint->empty()) url += "&id_token_hint=" + http::percent_encode(*id_token_hint);
  return url;
}

}  // namespace signin
