// The stable random identifier of an instance (a state root), kept in
// `<root>/.ombrix-app/instance-id` as 32 hex digits and a newline, created on first use.
//
// Creation is safe between processes sharing the root: a fresh identifier is written to
// `instance-id.<id>` and hard-linked into place, so of several racing processes exactly
// one installs its identifier and all of them return that one. An existing file with
// invalid content is replaced under the lock file `instance-id.lock` (abandoned after 10
// seconds; a waiter gives up after 2). Nothing is printed and nothing fails: when nothing
// can be stored, a fresh unstored identifier is returned.
#pragma once

#include <filesystem>
#include <string>

namespace config {

// The identifier of the root (see above).
std::string instance_id_in(const std::filesystem::path& root);

// The identifier of config::STATE_ROOT, computed once per process at the first call after
// the root was set; "unset" while the state root is unset. Any thread.
std::string instance_label();

// Owns `instance-id.lock` and removes it (ignoring a failure) when released.
class IdentityLock {
 public:
  explicit IdentityLock(std::filesystem::path lock_file) : path_(std::move(lock_file)) {}
  ~IdentityLock();
  IdentityLock(const IdentityLock&) = delete;
  IdentityLock& operator=(const IdentityLock&) = delete;

 private:
  std::filesystem::path path_;
};

}  // namespace config
