// The git settings of one project and how they read and write: `GitConfig` (remote,
// branch, authentication, remembering rule, last pull) under the key "git" of the project
// settings document, with its two parts `GitAuth` (HTTPS, or an SSH deploy key whose
// private half is stored in the "$enc$" form) and `GitLastPull`. A user's remembered
// HTTPS credential, `GitCredential`, lives with the user record (config/user.h).
//
// Reading is strict: keys exact, unknown keys skipped, no conversions between JSON types;
// the auth object must carry "method" "https" or "ssh" exactly. Writing gives the keys in
// the declared order, "last_pull" and a last pull's "message" only when present. Plain
// values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "config/runner_config.h"

namespace config {

inline constexpr std::string_view kMethodHttps = "https";
inline constexpr std::string_view kMethodSsh = "ssh";
inline constexpr std::string_view kDefaultKeyType = "ed25519";

struct GitAuth {
  enum class Method { kHttps, kSsh };
  Method method = Method::kHttps;
  // Only for kSsh; never written for kHttps.
  std::string key_type = std::string(kDefaultKeyType);
  std::string public_key;
  std::string private_key;  // "$enc$" form (a clear key is tolerated on reading)

  bool is_ssh() const { return method == Method::kSsh; }
  static GitAuth https() { return GitAuth{}; }
  static GitAuth ssh(std::string public_key, std::string encrypted_private_key);
  // The "ssh" method with copies of the instance key (its private half stays encrypted),
  // as a project cloned with that key keeps it.
  static GitAuth instance_key(const InstanceSshKey& key);
};

struct GitLastPull {
  std::string at;  // RFC 3339, UTC
  std::string commit;
  bool ok = false;
  std::optional<std::string> message;
};

struct GitConfig {
  bool enabled = false;
  std::string remote;
  std::string branch;
  GitAuth auth;
  bool allow_remember_credentials = false;
  std::optional<GitLastPull> last_pull;

  // The copy replies show: a stored SSH private key becomes kSecretMask.
  GitConfig masked() const;
  // The settings a project cloned from `remote` starts with: enabled, on `branch`, with
  // `auth`, remembering not allowed, no last pull.
  static GitConfig cloned(std::string remote, std::string branch, GitAuth auth);
};

common::Json to_json(const GitAuth& a);
common::Json to_json(const GitLastPull& p);
common::Json to_json(const GitConfig& c);

}  // namespace config

template <>
struct common::Decoder<config::GitAuth> {
  static common::Result<config::GitAuth> decode(const common::Json& v, const common::Context& cx,
                                                const std::string& path);
};
OMBRIX_TABLE_RECORD(config::GitLastPull);
OMBRIX_TABLE_RECORD(config::GitConfig);
