/*
 * Binds the records of the instance settings document to their JSON keys. RunnerConfig is the
 * root, and its table reaches the project, SSH key and OpenID Connect records through theirs. The
 * tables are the stored format, so a changed key affects documents already on disk.
 */
#include "config/runner_config.h"

#include "common/record_shape.h"
#include "common/record_table.h"

// Renaming a required key makes existing documents fail as a whole; renaming an optional one loses
// its value at the next save, since unknown keys are skipped.
OMBRIX_FIELDS(config::ProjectEntry,
              std::make_tuple(field("name", &R::name, kRequired), field("path", &R::path, kRequired),
                              field("port", &R::port, kRequired), field("enabled", &R::enabled, kOmitEmpty),
                              field("runtime", &R::runtime, kOmitEmpty)));

// The key spelling is mixed, "keyType" beside "created_at", and must stay so for stored documents
// to be read. A key without "keyType" counts as "ed25519", while both key texts must be present.
OMBRIX_FIELDS(config::InstanceSshKey,
              std::make_tuple(field("keyType", &R::key_type), field("publicKey", &R::public_key, kRequired),
                              field("privateKey", &R::private_key, kRequired),
                              field("created_at", &R::created_at, kOmitEmpty)));

OMBRIX_FIELDS(config::OidcLastLogin,
              std::make_tuple(field("at", &R::at, kRequired), field("ok", &R::ok, kRequired),
                              field("subject", &R::subject, kOmitEmpty), field("message", &R::message, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::OidcLastLogin, OidcLastLogin);

// No field is required at this level, but a "last_login" that is present must carry "at" and "ok",
// or reading fails.
OMBRIX_FIELDS(config::OidcConfig,
              std::make_tuple(field("enabled", &R::enabled), field("issuer", &R::issuer),
                              field("clientId", &R::client_id), field("clientSecret", &R::client_secret),
                              field("redirectUri", &R::redirect_uri), field("roleClaim", &R::role_claim, kOmitEmpty),
                              field("roleMap", &R::role_map, kOmitEmpty),
                              field("defaultRole", &R::default_role, kOmitEmpty),
                              field("projectMap", &R::project_map, kOmitEmpty),
                              field("provisioning", &R::provisioning, kOmitEmpty),
                              field("last_login", &R::last_login, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::OidcConfig, OidcConfig);

// The `unreadable` flag has no entry here, which is what keeps it out of the document in both
// directions. A field added to RunnerConfig needs an entry as well, or its value is lost on
// saving.
OMBRIX_FIELDS(config::RunnerConfig,
              std::make_tuple(field("users", &R::users), field("ssh_key", &R::ssh_key, kOmitEmpty),
                              field("projects", &R::projects), field("storage", &R::storage, kOmitEmpty),
                              field("grafana", &R::grafana, kOmitEmpty), field("auth_mode", &R::auth_mode, kOmitEmpty),
                              field("session_minutes", &R::session_minutes, kOmitEmpty),
                              field("oidc", &R::oidc, kOmitEmpty), field("secrets", &R::secrets, kOmitEmpty)));

namespace config {

// Replaces the secret in a copy only. An empty secret stays empty, so the answer still shows that
// none is set. The copy must not be saved, as the mask would take the place of the encrypted
// secret.
OidcConfig OidcConfig::masked() const {
  OidcConfig copy = *this;
  if (!copy.client_secret.empty()) copy.client_secret = kSecretMask;
  return copy;
}

common::Json to_json(const ProjectEntry& v) { return common::write_fields(v); }
common::Json to_json(const InstanceSshKey& v) { return common::write_fields(v); }
common::Json to_json(const OidcLastLogin& v) { return common::write_fields(v); }
common::Json to_json(const OidcConfig& v) { return common::write_fields(v); }
common::Json to_json(const RunnerConfig& v) { return common::write_fields(v); }

}  // namespace config
