// The process's TLS decision and the local certificate authority.
//
// `net::init` runs once at start-up, in serve mode only, before any server binds: it reads
// OMBRIX_PROTOCOL, the certificate and key paths (command line first, then OMBRIX_TLS_CERT
// / OMBRIX_TLS_KEY), issues a certificate from the instance's local CA when HTTPS is asked
// for without files, prints its notes on standard output, and publishes the server
// configuration in `net::ACTIVE`. Every listener of the process reads ACTIVE (unset or "no
// TLS" means plain HTTP). The CA files live in `<state root>/.ombrix/tls/`.
//
// Everything here is synchronous and meant for the start-up thread; `ACTIVE` may be read
// from any thread once set.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace net {

// An immutable TLS server configuration (TLS 1.2 and 1.3, ALPN "http/1.1", one certificate
// chain and its key). Shared by reference between ACTIVE and the listeners.
class ServerConfig {
 public:
  explicit ServerConfig(ssl_ctx_st* ctx);  // takes ownership
  ~ServerConfig();
  ServerConfig(const ServerConfig&) = delete;
  ServerConfig& operator=(const ServerConfig&) = delete;
  ssl_ctx_st* native() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_;  // never null
};

// A cell written at most once: unset, "no TLS", or a configuration. Reads never block.
class ActiveCell {
 public:
  // The first call wins; later calls change nothing. A null config records "no TLS".
  void set(std::shared_ptr<const ServerConfig> config);
  bool is_set() const { return state_.load(std::memory_order_acquire) == kSet; }
  // The configuration when TLS is active; null when unset or "no TLS".
  std::shared_ptr<const ServerConfig> config() const;
  bool active() const { return config() != nullptr; }

 private:
  static constexpr int kUnset = 0, kWriting = 1, kSet = 2;
  std::atomic<int> state_{kUnset};
  std::shared_ptr<const ServerConfig> config_;  // written once, before state_ becomes kSet
};

extern ActiveCell ACTIVE;

struct Files {
  std::filesystem::path cert;
  std::filesystem::path key;
};

struct Resolved {
  std::vector<std::string> notes;  // lines to print, in order
  std::optional<Files> files;      // absent: plain HTTP
};

// `<state root>/.ombrix/tls`.
std::filesystem::path local_tls_dir(const std::filesystem::path& state_root);

// Replaces the file atomically (temporary file, flush, rename) by one only its owner may
// read or write (0600); on failure the old file is left as it was.
common::Status write_private(const std::filesystem::path& path, std::string_view bytes);

// The local certificate of this start, issued by the instance's CA.
struct LocalCertificate {
  bool ca_created = false;  // false: the CA was kept from an earlier start
  std::chrono::system_clock::time_point ca_not_after;
  std::chrono::system_clock::time_point not_after;  // of the server certificate
  Files files;
};

// The host list of the local certificate: localhost, 127.0.0.1, ::1, then the names of
// `extra_hosts` (split at commas and white space) not yet listed.
std::vector<std::string> local_hosts(std::optional<std::string_view> extra_hosts);

// Creates the CA in `tls_dir` unless both of its files exist, then issues a new server
// key and certificate for `hosts`, signed by the CA, valid from `now` for 397 days but
// never beyond the CA's own end. Each key and its certificate are put in place together
// or not at all, so a failed write (a full disk) leaves no half pair for the next start;
// a kept CA key readable by others is tightened back to 0600.
common::Result<LocalCertificate> issue_local_certificate(const std::filesystem::path& tls_dir,
                                                         const std::vector<std::string>& hosts,
                                                         std::chrono::system_clock::time_point now);

// Chooses the mode and, in local-CA mode, issues the certificate. Prints nothing.
common::Result<Resolved> resolve(const std::filesystem::path& state_root, std::optional<std::string> cert_path,
                                 std::optional<std::string> key_path);

// Reads the certificate chain and the private key and builds the server configuration.
common::Result<std::shared_ptr<const ServerConfig>> load_server_config(const std::filesystem::path& cert,
                                                                       const std::filesystem::path& key);

// resolve, print the notes, warn about a self-signed operator certificate, load the
// files, and set ACTIVE. On failure ACTIVE stays unset.
common::Status init(const std::filesystem::path& state_root, std::optional<std::string> cert_path,
                    std::optional<std::string> key_path);

}  // namespace net
