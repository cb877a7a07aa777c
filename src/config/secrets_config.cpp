/*
 * Maps the secret source settings to JSON and handles the two directions of a masked secret.
 * masked() hides stored values on the way out, and keeps_stored_secret() recognises the mask when
 * a form sends it back. Both rely on the same kSecretMask, so the two must change together.
 */
#include "config/secrets_config.h"

#include "common/js_trim.h"
#include "common/record_shape.h"
#include "common/record_table.h"

OMBRIX_FIELDS(config::VaultAuthConfig,
              std::make_tuple(field("method", &R::method), field("role_id", &R::role_id),
                              field("secret_id", &R::secret_id), field("kubernetes_role", &R::kubernetes_role),
                              field("jwt_path", &R::jwt_path), field("token", &R::token)));
OMBRIX_TS_ANSWER(config::VaultAuthConfig, VaultAuth);

// The member is named namespace_ because the plain word is reserved in C++; the JSON key has no
// underscore.
OMBRIX_FIELDS(config::VaultConfigEntry,
              std::make_tuple(field("enabled", &R::enabled), field("url", &R::url), field("namespace", &R::namespace_),
                              field("ca_bundle", &R::ca_bundle), field("auth", &R::auth),
                              field("wrapped_secret_id", &R::wrapped_secret_id, kReadOnly)));
OMBRIX_TS_ANSWER(config::VaultConfigEntry, VaultSettings);

OMBRIX_FIELDS(config::ExecConfigEntry, std::make_tuple(field("enabled", &R::enabled), field("command", &R::command),
                                                       field("timeout_secs", &R::timeout_secs)));
OMBRIX_TS_ANSWER(config::ExecConfigEntry, ExecSettings);

// None of these fields is required, here or in the nested records, so a document may give just the
// keys it wants to set.
OMBRIX_FIELDS(config::SecretsConfig, std::make_tuple(field("env_files_default", &R::env_files_default),
                                                     field("failure_mode", &R::failure_mode),
                                                     field("cache_ttl_secs_default", &R::cache_ttl_secs_default),
                                                     field("vault", &R::vault), field("exec", &R::exec)));
OMBRIX_TS_ANSWER(config::SecretsConfig, SecretsConfig);

namespace config {

// True means the stored secret stays. An absent value is tested first because the later tests read
// it. A blank text also keeps the secret, so sending one does not clear it; any other text, such
// as "abc", counts as a new secret.
bool keeps_stored_secret(std::optional<std::string_view> sent) {
  return !sent || common::js_is_blank(*sent) || *sent == kSecretMask;
}

// An empty secret_id or token stays empty, so the mask appears only where a value is stored.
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
