// SecretSource: the one interface through which the system reads (and, for Vault,
// writes) external secrets. It is either a Vault client or an exec provider; both take
// references in the "vault://" form, so a workflow's variables do not change when the
// source does.
//
// Every operation blocks (HTTP calls or the helper command) and may run on any thread;
// concurrent operations share the Vault client's token slot and caches under their
// mutexes. Destroying a Vault source revokes its login token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"
#include "config/secrets_config.h"
#include "secrets/keystore.h"
#include "secrets/secret_exec.h"
#include "secrets/vault_client.h"
#include "secrets/vault_reference.h"

namespace secrets {

inline constexpr std::string_view kExecCannotWrite =
    "The exec provider cannot write. Put the secrets in place with your own tooling, then add "
    "the variables to the workflow by hand.";

class SecretSource {
 public:
  explicit SecretSource(std::unique_ptr<VaultClient> client) : impl_(std::move(client)) {}
  explicit SecretSource(secrets::ExecProvider provider) : impl_(std::move(provider)) {}

  // The value of the field a reference names.
  common::Result<std::string> resolve(std::string_view reference) const;
  // A cached value and its age, without contacting anything; none for the exec provider
  // and for anything that is not a reference with a field.
  std::optional<std::pair<std::string, std::chrono::nanoseconds>> stale(std::string_view reference) const;
  // The field names at a path, ascending by bytes.
  common::Result<std::vector<std::string>> list_fields(std::string_view path) const;
  // Stores the fields at the path (Vault only) as the secret's new version.
  common::Status write_path(std::string_view path, const FieldMap& fields) const;
  // Stores the secret's current members (of any JSON type) with `fields` laid over them,
  // so that no member already there is lost; a path without a secret starts empty.
  // Vault only; the exec provider refuses before running anything.
  common::Status update_path(std::string_view path, const FieldMap& fields) const;

  using VariableSink = std::function<void(const std::string& name, const std::string& value)>;
  // Hands every field of the secret at `base_path` whose name is a valid variable name to
  // `sink`, in ascending order of the names, and answers one warning line per skipped
  // name. On failure the error carries only the failure's own message.
  common::Result<std::vector<std::string>> apply_base_path(std::string_view base_path, const VariableSink& sink) const;

  // The Vault client, or nullptr for the exec provider.
  const VaultClient* vault_client() const;
  const secrets::ExecProvider* exec_provider() const;

 private:
  common::Result<FieldMap> fetch_all(std::string_view path) const;
  common::Status write_data(const VaultClient& client, const Reference& ref, const common::SortedJson& data) const;

  std::variant<std::unique_ptr<VaultClient>, secrets::ExecProvider> impl_;
};

// The run's secret source: Vault when configured (a client that cannot be built is
// reported on the console and gives none), else the exec provider when enabled with a
// command, else none. Never fails. A Vault client shares `reads` (which outlives it); its
// stored credentials are decrypted with `keys`.
std::optional<SecretSource> source_from_settings(const Keys& keys, const config::SecretsConfig& settings,
                                                 std::uint32_t cache_ttl_secs, VaultReads& reads);

}  // namespace secrets
