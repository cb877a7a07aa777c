// The connection settings of one Vault client: address, namespace, CA bundle, login
// method with its credentials, and the lifetime of the client's read cache.
//
// Credentials here are plain text: stored ones have already been decrypted, values from
// the environment are taken as they are. Nothing is validated at this point; a bad
// address or credential shows when the client talks to Vault.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <variant>

namespace vault {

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
  std::chrono::seconds cache_ttl{0};     // zero turns the client's own read cache off
};

}  // namespace vault
