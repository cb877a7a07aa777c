// The client of one Vault server (HTTP API, KV version 2 engine).
//
// A client logs in by AppRole, Kubernetes or a fixed token, keeps its login token and
// renews or replaces it before it runs out, reads secrets into field maps through two
// caches (its own, bounded by the configured lifetime, and the `VaultReads` it was handed,
// shared by every client of one instance), checks the server's health, and revokes its
// login token when it is destroyed. Every call goes through curl (http::request_private)
// with the configured CA bundle.
//
// All operations may run on several threads at once. The token slot and the read cache
// each have a mutex, and so has the shared VaultReads; none is held during an HTTP call
// and no two are held together. Every operation blocks its thread for the HTTP calls it
// makes; servers run them on the blocking pool. The client writes nothing to the console
// or to disk.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/error.h"
#include "http/http_client.h"
#include "secrets/vault_config.h"
#include "secrets/vault_reference.h"

namespace secrets {

// Token lifetimes and cache ages are measured on the client's clock's steady time.
using Instant = common::Clock::SteadyTime;

struct Token {
  std::string token;  // sent as "X-Vault-Token"
  Instant expires;    // used without further checks while now < expires
  bool renewable = false;
};

struct Health {
  std::string version;      // empty when absent or not a string
  bool sealed = false;      // false when absent or not a boolean
  bool enterprise = false;  // the version contains "+ent"
};

// The read cache the clients of one instance share, so that a run's new client can answer
// what an earlier one read: (namespace, read URL) to (instant stored, fields). No size
// bound and no expiry of its own; a read replaces an entry, a write removes it. Made once
// by the process mode and handed to every server of the process.
struct VaultReads {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, std::pair<Instant, FieldMap>> entries;
};

// True for the error of a read of a path that holds no secret (status 404).
bool is_not_found(const common::Error& error);

// Time limits of the calls, in seconds.
inline constexpr std::uint32_t kLoginTimeout = 45;
inline constexpr std::uint32_t kReadTimeout = 45;
inline constexpr std::uint32_t kWriteTimeout = 45;
inline constexpr std::uint32_t kRenewTimeout = 15;
inline constexpr std::uint32_t kUnwrapTimeout = 15;
inline constexpr std::uint32_t kRevokeTimeout = 5;
inline constexpr std::uint32_t kHealthTimeout = 10;

class VaultClient {
 public:
  // Checks only that a configured CA bundle's metadata can be read; contacts nothing.
  // The shared reads and the clock outlive the client.
  static common::Result<std::unique_ptr<VaultClient>> create(VaultConfig config, VaultReads& reads,
                                                             const common::Clock& clock = common::real_clock());
  // Revokes the login token held at this moment (not for the fixed-token method).
  ~VaultClient();
  VaultClient(const VaultClient&) = delete;
  VaultClient& operator=(const VaultClient&) = delete;

  // The token to use now: the held one while valid, else renewed or a new login.
  common::Result<std::string> client_token() const;
  // "X-Vault-Token", then "X-Vault-Namespace" when a namespace is set.
  common::Result<http::Headers> private_headers() const;
  common::Result<http::Response> get_with_token(std::string_view url) const;
  // None while no token is held.
  std::optional<bool> token_is_renewable() const;
  common::Result<Health> health() const;

  common::Result<FieldMap> read_path(const Reference& ref) const;
  // The whole "data.data" object of the secret, every member kept, fetched from the server
  // (no cache is read or filled). Errors as for read_path.
  common::Result<common::Json> read_data(const Reference& ref) const;
  // Answers from the caches only: the client's own entry of any age, else a shared entry
  // younger than the client's cache lifetime.
  std::optional<std::pair<std::string, std::chrono::nanoseconds>> stale(const Reference& ref,
                                                                        std::string_view field) const;

  // Removes the URL from both read caches (after a write to it).
  void forget(const std::string& url) const;

  const VaultConfig& config() const { return config_; }
  std::optional<std::string_view> ca_bundle() const;

 private:
  VaultClient(VaultConfig config, VaultReads& reads, const common::Clock& clock)
      : config_(std::move(config)), reads_(reads), clock_(clock) {}
  Instant now() const { return clock_.steady(); }

  common::Result<Token> login() const;
  std::optional<Token> renew(const Token& held) const;
  http::Headers namespace_header(http::Headers headers) const;

  const VaultConfig config_;
  VaultReads& reads_;
  const common::Clock& clock_;

  mutable std::mutex token_mutex_;
  mutable std::optional<Token> token_;  // guarded by token_mutex_

  mutable std::mutex cache_mutex_;
  // read URL -> (instant stored, fields); guarded by cache_mutex_. Entries past the
  // lifetime stay for `stale` until replaced or forgotten.
  mutable std::map<std::string, std::pair<Instant, FieldMap>> cache_;
};

// Redeems a response-wrapping token for the AppRole secret ID it carries. No state.
common::Result<std::string> unwrap_secret_id(std::string_view addr, std::string_view namespace_,
                                             std::optional<std::string_view> ca_bundle,
                                             std::string_view wrapping_token);

}  // namespace secrets
