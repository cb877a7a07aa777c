/*
 * Builds a client's connection settings by laying environment variables over the stored settings.
 * The address is settled first, since without one, or with Vault switched off, no configuration is
 * returned and no stored secret is decrypted. The login is chosen after that, and only the
 * credential it needs is decrypted.
 */
#include "secrets/vault_config.h"

#include <cstdlib>

#include "common/env.h"
#include "common/utf8.h"
#include "secrets/secret_crypto.h"

namespace secrets {
namespace {

// The pair rule: the first variable when set, else the second when set; a non-empty value
// taken that way wins, otherwise the settings value stands.
std::string pick(const std::optional<std::string>& first, const char* second, const std::string& settings_value) {
  // Being set decides which variable is taken, before its content is looked at: a first variable
  // holding empty text hides the second, and the settings value is used.
  std::optional<std::string> taken = first ? first : common::plain_var(second);
  if (taken && !taken->empty()) return *taken;
  return settings_value;
}

}  // namespace

std::optional<VaultConfig> VaultConfig::from_settings(const Keys& keys, const config::SecretsConfig& settings,
                                                      std::chrono::seconds cache_ttl) {
  const config::VaultConfigEntry& v = settings.vault;
  const config::VaultAuthConfig& a = v.auth;

  const auto ombrix_addr = common::var("OMBRIX_VAULT_ADDR");
  VaultConfig config;
  config.addr = pick(ombrix_addr, "VAULT_ADDR", v.url);
  if (config.addr.empty()) return std::nullopt;
  if (!v.enabled && !ombrix_addr) return std::nullopt;

  config.namespace_ = pick(common::plain_var("OMBRIX_VAULT_NAMESPACE"), "VAULT_NAMESPACE", v.namespace_);
  std::string ca = pick(common::plain_var("OMBRIX_VAULT_CACERT"), "VAULT_CACERT", v.ca_bundle);
  if (!ca.empty()) config.ca_bundle = std::move(ca);

  const std::string env_token = pick(common::var("OMBRIX_VAULT_TOKEN"), "VAULT_TOKEN", "");
  // The order of the branches is their precedence. Any method text other than "token" and
  // "kubernetes", the empty one included, ends in the AppRole branch.
  if (!env_token.empty()) {
    config.auth = TokenLogin{env_token};
  } else if (a.method == "token") {
    config.auth = TokenLogin{secrets::decrypt_secret(keys, a.token)};
  } else if (a.method == "kubernetes") {
    config.auth = KubernetesLogin{a.kubernetes_role, a.jwt_path};
  } else {
    // The stored secret is decrypted only when no variable replaces it.
    std::string secret_id = pick(common::plain_var("OMBRIX_VAULT_SECRET_ID"), "VAULT_SECRET_ID", "");
    if (secret_id.empty()) secret_id = secrets::decrypt_secret(keys, a.secret_id);
    config.auth =
        AppRoleLogin{pick(common::plain_var("OMBRIX_VAULT_ROLE_ID"), "VAULT_ROLE_ID", a.role_id), std::move(secret_id)};
  }
  config.cache_ttl = cache_ttl;
  return config;
}

}  // namespace secrets
