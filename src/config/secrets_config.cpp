#include "config/secrets_config.h"

#include "common/js_trim.h"
#include "common/record_table.h"

template <>
struct common::Table<config::VaultAuthConfig> {
  using A = config::VaultAuthConfig;
  static constexpr std::string_view kName = "VaultAuthConfig";
  static constexpr auto fields = std::make_tuple(
      field("method", &A::method), field("role_id", &A::role_id), field("secret_id", &A::secret_id),
      field("kubernetes_role", &A::kubernetes_role), field("jwt_path", &A::jwt_path), field("token", &A::token));
};
template struct common::TableReader<config::VaultAuthConfig>;

template <>
struct common::Table<config::VaultConfigEntry> {
  using V = config::VaultConfigEntry;
  static constexpr std::string_view kName = "VaultConfigEntry";
  static constexpr auto fields =
      std::make_tuple(field("enabled", &V::enabled), field("url", &V::url), field("namespace", &V::namespace_),
                      field("ca_bundle", &V::ca_bundle), field("auth", &V::auth),
                      field("wrapped_secret_id", &V::wrapped_secret_id, kReadOnly));
};
template struct common::TableReader<config::VaultConfigEntry>;

template <>
struct common::Table<config::ExecConfigEntry> {
  using E = config::ExecConfigEntry;
  static constexpr std::string_view kName = "ExecConfigEntry";
  static constexpr auto fields = std::make_tuple(field("enabled", &E::enabled), field("command", &E::command),
                                                 field("timeout_secs", &E::timeout_secs));
};
template struct common::TableReader<config::ExecConfigEntry>;

template <>
struct common::Table<config::SecretsConfig> {
  using S = config::SecretsConfig;
  static constexpr std::string_view kName = "SecretsConfig";
  static constexpr auto fields = std::make_tuple(
      field("env_files_default", &S::env_files_default), field("failure_mode", &S::failure_mode),
      field("cache_ttl_secs_default", &S::cache_ttl_secs_default), field("vault", &S::vault), field("exec", &S::exec));
};
template struct common::TableReader<config::SecretsConfig>;

namespace config {

bool keeps_stored_secret(std::optional<std::string_view> sent) {
  return !sent || common::js_is_blank(*sent) || *sent == kSecretMask;
}

SecretsConfig SecretsConfig::masked() const {
  SecretsConfig copy = *this;
  if (!copy.vault.auth.secret_id.empty()) copy.vault.auth.secret_id = kSecretMask;
  if (!copy.vault.auth.token.empty()) copy.vault.auth.token = kSecretMask;
  return copy;
}

common::Json to_json(const VaultAuthConfig& v) { return common::write_fields(v); }
common::Json to_json(const VaultConfigEntry& v) { return common::write_fields(v); }
common::Json to_json(const ExecConfigEntry& v) { return common::write_fields(v); }
common::Json to_json(const SecretsConfig& v) { return common::write_fields(v); }

}  // namespace config
