// The connection settings of one Vault client: address, namespace, CA bundle, login
// method with its credentials, and the lifetime of the client's read cache.
//
// Credentials here are plain text: stored ones have been decrypted, values from the
// environment are taken as they are. Nothing is validated at this point; a bad address
// or credential shows when the client talks to Vault.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "config/secrets_config.h"
#include "secrets/keystore.h"

namespace secrets {

struct AppRoleLogin {
  std::string role_id;
  std::string secret_id;
};

struct KubernetesLogin {
  std::string role;
  std::string jwt_path;  // the service-account token file
};

struct TokenLogin {
  std::string token;  // a fixed token, used as it is
};

using Login = std::variant<AppRoleLogin, KubernetesLogin, TokenLogin>;

struct VaultConfig {
  std::string addr;                      // never empty
  std::string namespace_;                // empty: none
  std::optional<std::string> ca_bundle;  // absent: the system's trust store
  Login auth;
  std::chrono::seconds cache_ttl{0};  // zero turns the client's own read cache off

  // The settings from the secret-source settings and the process environment, or none
  // when Vault is not configured. For each item the OMBRIX_ variable when set, else the
  // standard VAULT_ one, gives the value; an empty value leaves the settings value.
  // OMBRIX_VAULT_ADDR alone switches Vault on; VAULT_ADDR alone does not. A token from
  // the environment wins over every configured login. Stored secrets are decrypted with
  // `keys`.
  static std::optional<VaultConfig> from_settings(const Keys& keys, const config::SecretsConfig& settings,
                                                  std::chrono::seconds cache_ttl);
};

}  // namespace secrets
