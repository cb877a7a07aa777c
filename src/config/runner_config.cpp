#include "config/runner_config.h"

#include "common/record_table.h"

template <>
struct common::Table<config::ProjectEntry> {
  using P = config::ProjectEntry;
  static constexpr std::string_view kName = "ProjectEntry";
  static constexpr auto fields = std::make_tuple(
      field("name", &P::name, kRequired), field("path", &P::path, kRequired), field("port", &P::port, kRequired),
      field("enabled", &P::enabled, kOmitEmpty), field("runtime", &P::runtime, kOmitEmpty));
};
template struct common::TableReader<config::ProjectEntry>;

template <>
struct common::Table<config::InstanceSshKey> {
  using K = config::InstanceSshKey;
  static constexpr std::string_view kName = "InstanceSshKey";
  static constexpr auto fields =
      std::make_tuple(field("keyType", &K::key_type), field("publicKey", &K::public_key, kRequired),
                      field("privateKey", &K::private_key, kRequired), field("created_at", &K::created_at, kOmitEmpty));
};
template struct common::TableReader<config::InstanceSshKey>;

template <>
struct common::Table<config::OidcLastLogin> {
  using L = config::OidcLastLogin;
  static constexpr std::string_view kName = "OidcLastLogin";
  static constexpr auto fields =
      std::make_tuple(field("at", &L::at, kRequired), field("ok", &L::ok, kRequired),
                      field("subject", &L::subject, kOmitEmpty), field("message", &L::message, kOmitEmpty));
};
template struct common::TableReader<config::OidcLastLogin>;

template <>
struct common::Table<config::OidcConfig> {
  using O = config::OidcConfig;
  static constexpr std::string_view kName = "OidcConfig";
  static constexpr auto fields = std::make_tuple(
      field("enabled", &O::enabled), field("issuer", &O::issuer), field("clientId", &O::client_id),
      field("clientSecret", &O::client_secret), field("redirectUri", &O::redirect_uri),
      field("roleClaim", &O::role_claim, kOmitEmpty), field("roleMap", &O::role_map, kOmitEmpty),
      field("defaultRole", &O::default_role, kOmitEmpty), field("projectMap", &O::project_map, kOmitEmpty),
      field("provisioning", &O::provisioning, kOmitEmpty), field("last_login", &O::last_login, kOmitEmpty));
};
template struct common::TableReader<config::OidcConfig>;

template <>
struct common::Table<config::RunnerConfig> {
  using R = config::RunnerConfig;
  static constexpr std::string_view kName = "RunnerConfig";
  static constexpr auto fields = std::make_tuple(
      field("users", &R::users), field("ssh_key", &R::ssh_key, kOmitEmpty), field("projects", &R::projects),
      field("storage", &R::storage, kOmitEmpty), field("grafana", &R::grafana, kOmitEmpty),
      field("auth_mode", &R::auth_mode, kOmitEmpty), field("session_minutes", &R::session_minutes, kOmitEmpty),
      field("oidc", &R::oidc, kOmitEmpty), field("secrets", &R::secrets, kOmitEmpty));
};
template struct common::TableReader<config::RunnerConfig>;

namespace config {

const char* storage_backend_name(StorageBackend b) { return common::choice_name(b).data(); }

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
