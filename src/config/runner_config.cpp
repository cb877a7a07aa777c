#include "config/runner_config.h"

#include "common/record_table.h"

template <> struct record::Table<auth::ProjectEntry> {
  using P = auth::ProjectEntry;
  static constexpr std::string_view kName = "ProjectEntry";
  static constexpr auto fields = std::make_tuple(
      field("name", &P::name, kRequired), field("path", &P::path, kRequired),
      field("port", &P::port, kRequired), field("enabled", &P::enabled, kOmitEmpty),
      field("runtime", &P::runtime, kOmitEmpty));
};
template struct record::TableReader<auth::ProjectEntry>;

template <> struct record::Table<auth::InstanceSshKey> {
  using K = auth::InstanceSshKey;
  static constexpr std::string_view kName = "InstanceSshKey";
  static constexpr auto fields = std::make_tuple(
      field("keyType", &K::key_type), field("publicKey", &K::public_key, kRequired),
      field("privateKey", &K::private_key, kRequired),
      field("created_at", &K::created_at, kOmitEmpty));
};
template struct record::TableReader<auth::InstanceSshKey>;

template <> struct record::Table<auth::OidcLastLogin> {
  using L = auth::OidcLastLogin;
  static constexpr std::string_view kName = "OidcLastLogin";
  static constexpr auto fields = std::make_tuple(
      field("at", &L::at, kRequired), field("ok", &L::ok, kRequired),
      field("subject", &L::subject, kOmitEmpty), field("message", &L::message, kOmitEmpty));
};
template struct record::TableReader<auth::OidcLastLogin>;

template <> struct record::Table<auth::OidcConfig> {
  using O = auth::OidcConfig;
  static constexpr std::string_view kName = "OidcConfig";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &O::enabled), field("issuer", &O::issuer),
      field("clientId", &O::client_id), field("clientSecret", &O::client_secret),
      field("redirectUri", &O::redirect_uri), field("roleClaim", &O::role_claim, kOmitEmpty),
      field("roleMap", &O::role_map, kOmitEmpty),
      field("defaultRole", &O::default_role, kOmitEmpty),
      field("projectMap", &O::project_map, kOmitEmpty),
      field("provisioning", &O::provisioning, kOmitEmpty),
      field("last_login", &O::last_login, kOmitEmpty));
};
template struct record::TableReader<auth::OidcConfig>;

template <> struct record::Table<auth::RunnerConfig> {
  using R = auth::RunnerConfig;
  static constexpr std::string_view kName = "RunnerConfig";
  static constexpr auto fields = std::make_tuple(
      field("users", &R::users), field("ssh_key", &R::ssh_key, kOmitEmpty),
      field("projects", &R::projects), field("storage", &R::storage, kOmitEmpty),
      field("grafana", &R::grafana, kOmitEmpty),
      field("auth_mode", &R::auth_mode, kOmitEmpty),
      field("session_minutes", &R::session_minutes, kOmitEmpty),
      field("oidc", &R::oidc, kOmitEmpty), field("secrets", &R::secrets, kOmitEmpty));
};
template struct record::TableReader<auth::RunnerConfig>;

namespace auth {

const char* storage_backend_name(StorageBackend b) { return record::choice_name(b).data(); }

OidcConfig OidcConfig::masked() const {
  OidcConfig copy = *this;
  if (!copy.client_secret.empty()) copy.client_secret = kSecretMask;
  return copy;
}

common::Json to_json(const ProjectEntry& v) { return record::write_fields(v); }
common::Json to_json(const InstanceSshKey& v) { return record::write_fields(v); }
common::Json to_json(const OidcLastLogin& v) { return record::write_fields(v); }
common::Json to_json(const OidcConfig& v) { return record::write_fields(v); }
common::Json to_json(const RunnerConfig& v) { return record::write_fields(v); }

}  // namespace auth
