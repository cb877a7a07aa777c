// Where run secrets come from: the `secrets` record of the instance settings.
//
// Every key is optional when read and takes the default below; a value of another JSON
// type (null included) fails the record, and with it the whole settings document. Every
// key is always written, except `wrapped_secret_id`, which is accepted when read and
// never written. `secret_id` and `token` hold the encrypted "$enc$" form (or are empty);
// readers decrypt them. Plain values; copies share nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace config {

inline constexpr const char* kSecretMask = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// Whether a secret a settings form sent back means "keep the stored one": absent, blank
// (JavaScript white space only), or exactly kSecretMask (untrimmed).
bool keeps_stored_secret(std::optional<std::string_view> sent);
inline constexpr const char* kDefaultJwtPath = "/var/run/secrets/kubernetes.io/serviceaccount/token";

struct VaultAuthConfig {
  std::string method = "approle";  // "token", "kubernetes"; anything else: AppRole
  std::string role_id;
  std::string secret_id;  // encrypted
  std::string kubernetes_role;
  std::string jwt_path = kDefaultJwtPath;
  std::string token;  // encrypted
};

struct VaultConfigEntry {
  bool enabled = false;
  std::string url;
  std::string namespace_;  // key "namespace"
  std::string ca_bundle;
  VaultAuthConfig auth;
  std::string wrapped_secret_id;  // read, never written
};

struct ExecConfigEntry {
  bool enabled = false;
  std::vector<std::string> command;
  std::uint32_t timeout_secs = 20;
};

struct SecretsConfig {
  std::string env_files_default = "enabled";  // only "disabled" switches env files off
  std::string failure_mode = "fail";          // "fail", "cache", "fallback"; else "fail"
  std::uint32_t cache_ttl_secs_default = 60;
  VaultConfigEntry vault;
  ExecConfigEntry exec;

  // A copy with a non-empty `secret_id` and `token` replaced by the six-bullet mask.
  SecretsConfig masked() const;
};

common::Json to_json(const VaultAuthConfig& v);
common::Json to_json(const VaultConfigEntry& v);
common::Json to_json(const ExecConfigEntry& v);
common::Json to_json(const SecretsConfig& v);

}  // namespace config

OMBRIX_TABLE_RECORD(config::VaultAuthConfig);
OMBRIX_TABLE_RECORD(config::VaultConfigEntry);
OMBRIX_TABLE_RECORD(config::ExecConfigEntry);
OMBRIX_TABLE_RECORD(config::SecretsConfig);
