// The exec secret provider: an operator's helper command fetches secrets instead of a
// Vault server. It reads only.
//
// Protocol: the helper is run once per lookup, as the configured program and leading
// arguments followed by "vault://MOUNT/PATH" (no field, no version), with standard input
// empty and the server's working directory and environment (less the server's own
// credentials, as for every child: executor/child_env.h). It leads a process group of
// its own, registered as a timed task, and must exit 0 within the time limit after
// printing one JSON object; the object's string members are the fields. Its outputs must
// be complete within the limit plus 250 ms (a descendant holding a pipe open fails the
// lookup and is killed with the group). Standard error may hold the very secret that
// failed, so its text is shown nowhere: the console line names only the helper and the
// number of bytes it wrote there.
//
// Nothing is cached. Lookups share no state and may run on any number of threads at
// once; each blocks its caller for at most the limit plus 250 ms plus the kill.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"
#include "executor/process.h"
#include "secrets/vault_reference.h"

namespace secrets {

class ExecProvider {
 public:
  // Keeps the entries that are not empty (an entry of blanks stays), in order; a limit
  // of 0 becomes 1 second. None when no entry is left.
  static std::optional<ExecProvider> create(const std::vector<std::string>& command, std::uint32_t timeout_secs);

  // Runs the helper for the path of a reference (its field and version are ignored).
  common::Result<secrets::FieldMap> resolve_all(std::string_view path) const;
  // One field of the secret; the reference must name a field.
  common::Result<std::string> resolve(std::string_view reference) const;

  const std::vector<std::string>& command() const { return command_; }
  std::chrono::seconds timeout() const { return timeout_; }

 private:
  ExecProvider(std::vector<std::string> command, std::chrono::seconds timeout)
      : command_(std::move(command)), timeout_(timeout) {}

  std::vector<std::string> command_;  // at least one entry; the first is the program
  std::chrono::seconds timeout_;      // at least 1 second
};

}  // namespace secrets
