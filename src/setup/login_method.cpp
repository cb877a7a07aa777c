/*
 * Turns the raw sign-in values of a setup request into settings ready to save, or into a message
 * that refuses them. The mode is settled first, and anything but the two single-sign-on modes
 * leaves early without looking at `oidc`. Otherwise the required texts are trimmed and checked,
 * the client secret is encrypted, and the optional parts are taken over where they are usable. A
 * bad required value refuses the whole request; a bad optional one is dropped silently.
 */
#include "setup/login_method.h"

#include <algorithm>
#include <map>
#include <vector>

#include "common/ascii.h"
#include "common/js_trim.h"
#include "config/user.h"
#include "secrets/secret_crypto.h"
#include "signin/oidc_discovery.h"

namespace setup {
namespace {

using common::Json;

// The text under `key` when `oidc` is an object holding a string there; else empty.
std::string text_of(const std::optional<Json>& oidc, std::string_view key) {
  if (!oidc || !oidc->is_object()) return {};
  const auto it = oidc->find(std::string(key));
  if (it == oidc->end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// The entries of the object under `key` in ascending byte order of their keys as sent,
// each kept by `keep` as (trimmed key, stored value); a later equal trimmed key replaces
// an earlier one's value. None when nothing is kept.
template <class Keep>
std::optional<std::map<std::string, std::string>> mapping(const std::optional<Json>& oidc, std::string_view key,
                                                          Keep keep) {
  if (!oidc || !oidc->is_object()) return std::nullopt;
  const auto it = oidc->find(std::string(key));
  if (it == oidc->end() || !it->is_object()) return std::nullopt;
  std::vector<std::pair<std::string, const Json*>> entries;
  for (auto e = it->begin(); e != it->end(); ++e) entries.emplace_back(e.key(), &e.value());
  // With the keys " qa" and "qa" the space sorts first, so "qa" is handled last and its value
  // wins, whatever order the request used. If `keep` drops that value, the one from " qa" stays.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : entries) {
    const std::string k = common::js_trimmed(name);
    if (k.empty() || !value->is_string()) continue;
    if (auto v = keep(value->template get<std::string>())) out[k] = std::move(*v);
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

common::Result<LoginMethod, std::string> setup_login_method(const secrets::Keys& keys,
                                                            const std::optional<Json>& auth_mode,
                                                            const std::optional<Json>& oidc) {
  LoginMethod out;
  // An absent or non-string mode counts as local; text that names neither single-sign-on mode also
  // ends in the default result below, not in a refusal.
  const auto word = auth_mode && auth_mode->is_string() ? common::Word<config::AuthMode>(auth_mode->get<std::string>())
                                                        : common::Word<config::AuthMode>(config::AuthMode::kLocal);
  if (word != config::AuthMode::kSso && word != config::AuthMode::kBoth) return out;
  out.mode = word.value();

  config::OidcConfig c;
  c.enabled = true;
  c.issuer = common::js_trimmed(text_of(oidc, "issuer"));
  c.client_id = common::js_trimmed(text_of(oidc, "clientId"));
  c.redirect_uri = common::js_trimmed(text_of(oidc, "redirectUri"));
  if (!signin::is_allowed_issuer(c.issuer)) return std::string(kBadIssuer);
  if (c.client_id.empty()) return std::string(kNoClientId);
  // Lowered only for the scheme test, so an upper-case HTTPS scheme passes and the address is
  // stored in the case it was sent in.
  const std::string redirect = common::to_lower(c.redirect_uri);
  if (!redirect.starts_with("http://") && !redirect.starts_with("https://")) return std::string(kNoRedirectUri);

  const std::string secret = text_of(oidc, "clientSecret");
  // The secret is not trimmed, since blanks may belong to it; an empty one stays empty instead of
  // becoming a ciphertext.
  c.client_secret = secret.empty() ? std::string() : secrets::encrypt_secret(keys, secret);
  const std::string default_role = text_of(oidc, "defaultRole");
  // A role that fails the check leaves the default of `OidcConfig` in place.
  if (config::is_valid_role(default_role)) c.default_role = default_role;
  if (std::string claim = common::js_trimmed(text_of(oidc, "roleClaim")); !claim.empty())
    c.role_claim = std::move(claim);
  if (text_of(oidc, "provisioning") == "additive") c.provisioning = "additive";
  c.role_map = mapping(oidc, "roleMap", [](const std::string& role) -> std::optional<std::string> {
    if (!config::is_valid_role(role)) return std::nullopt;
    return role;
  });
  c.project_map = mapping(oidc, "projectMap", [](const std::string& project) -> std::optional<std::string> {
    std::string t = common::js_trimmed(project);
    if (t.empty()) return std::nullopt;
    return t;
  });
  out.oidc = std::move(c);
  return out;
}

}  // namespace setup
