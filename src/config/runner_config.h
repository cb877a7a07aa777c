// The instance settings document (`settings.json` in `.ombrix-app`): users, the instance
// SSH key, projects, the run storage kind, metrics export, sign-in mode and length, OpenID
// Connect settings and the secret sources.
//
// Reading follows the settings-record rules: exact keys, unknown keys skipped (and lost
// at the next save), absent keys defaulted, null is none only for optional values, a
// wrong JSON type or a missing required key fails the whole document. Writing gives the
// keys in declaration order, leaves out every optional value that is none, and never
// writes null. Records are plain values; copies share nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "config/grafana_config.h"
#include "config/secrets_config.h"
#include "config/settings_words.h"
#include "config/user.h"

namespace config {

struct ProjectEntry {
  std::string name;
  std::string path;  // absolute
  std::uint16_t port = 0;
  std::optional<bool> enabled;  // only an explicit false disables the project
  std::optional<std::string> runtime;

  bool is_enabled() const { return enabled.value_or(true); }
};

struct InstanceSshKey {
  std::string key_type = "ed25519";  // key "keyType"
  std::string public_key;            // key "publicKey"
  std::string private_key;           // key "privateKey"; encrypted "$enc$" form
  std::optional<std::string> created_at;
};

enum class StorageBackend { kFiles, kSqlite };

struct OidcLastLogin {
  std::string at;
  bool ok = false;
  std::optional<std::string> subject;
  std::optional<std::string> message;
};

struct OidcConfig {
  bool enabled = false;
  std::string issuer;
  std::string client_id;      // key "clientId"
  std::string client_secret;  // key "clientSecret"; encrypted "$enc$" form or empty
  std::string redirect_uri;   // key "redirectUri"
  std::optional<std::string> role_claim;
  std::optional<std::map<std::string, std::string>> role_map;
  std::optional<std::string> default_role;
  std::optional<std::map<std::string, std::string>> project_map;
  std::optional<std::string> provisioning;
  std::optional<OidcLastLogin> last_login;

  // A copy for HTTP answers: a non-empty client secret becomes the six-bullet mask.
  OidcConfig masked() const;
};

struct RunnerConfig {
  std::vector<User> users;
  std::optional<InstanceSshKey> ssh_key;
  std::vector<ProjectEntry> projects;
  std::optional<StorageBackend> storage;  // none counts as SQLite
  std::optional<GrafanaConfig> grafana;
  std::optional<common::Word<AuthMode>> auth_mode;
  std::optional<std::int64_t> session_minutes;
  std::optional<OidcConfig> oidc;
  std::optional<SecretsConfig> secrets;

  // The sign-in mode `auth_mode` sets: none and a word naming no mode count as kLocal.
  AuthMode sign_in_mode() const {
    return auth_mode && *auth_mode != AuthMode::kOther ? auth_mode->value() : AuthMode::kLocal;
  }

  // Never stored: set by the loader when this stands in for a settings file that could
  // not be read and was set aside; the saver refuses such a record.
  bool unreadable = false;
};

common::Json to_json(const ProjectEntry& v);
common::Json to_json(const InstanceSshKey& v);
common::Json to_json(const OidcLastLogin& v);
common::Json to_json(const OidcConfig& v);
common::Json to_json(const RunnerConfig& v);

}  // namespace config

template <>
struct common::Choices<config::StorageBackend> {
  static constexpr std::string_view kType = "StorageBackend";
  static constexpr std::pair<config::StorageBackend, std::string_view> kNames[] = {
      {config::StorageBackend::kFiles, "files"}, {config::StorageBackend::kSqlite, "sqlite"}};
};

OMBRIX_TABLE_RECORD(config::ProjectEntry);
OMBRIX_TABLE_RECORD(config::InstanceSshKey);
OMBRIX_TABLE_RECORD(config::OidcLastLogin);
OMBRIX_TABLE_RECORD(config::OidcConfig);
OMBRIX_TABLE_RECORD(config::RunnerConfig);
