// A workflow step's environment variables: merging a step's list over its workflow's,
// resolving the merged list into final values by each variable's effective kind, and
// masking secret values for API answers.
//
// Resolution reads stored secrets (decrypted), variables of the server's own environment
// and references into the run's secret source, applies the failure mode when the source
// fails, records each source read for the audit file when asked, and collects every
// value the caller must hide in run output. A variable of kind "env" may not read the
// program's own Vault credentials. Errors are plain texts for the caller to show;
// nothing is logged here. Pure apart from the environment and the source; any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "config/workflow.h"
#include "secrets/keystore.h"

namespace secrets {
class SecretSource;
}

namespace secrets {

using config::StepEnvVar;

struct ResolvedEnv {
  // The final values of every secret, env and vault variable, in variable order.
  std::vector<std::string> secret_values;
  // The final value of every variable by key; a later key replaces an earlier one.
  std::unordered_map<std::string, std::string> env;
};

// One read of the secret source, for the run's `secret-reads.json`.
struct SecretRead {
  std::string key;
  std::string reference;
  std::string at;   // RFC 3339 UTC, "+00:00"
  bool ok = false;  // the source returned the value (false also when a failure mode saved it)
};

// {"key", "reference", "at", "ok"} in this order.
common::Json to_json(const SecretRead& read);

// The base list with each overlay variable replacing the first base variable of the same
// key in place, or appended when there is none.
std::vector<StepEnvVar> merge_env_vars(const std::vector<StepEnvVar>& base, const std::vector<StepEnvVar>& overlay);

// `failure_mode` is compared exactly: "fallback", "cache", anything else fails.
// `env_file_vars` are the run's env-file variables (the "fallback" values). Warning
// lines and read records are appended to the caller's lists, also when the resolution
// stops. `source` may be null when no secret source is connected. `clock` dates the read
// records. Stored secrets are decrypted with `keys`.
common::Result<ResolvedEnv> resolve_env_vars(const Keys& keys, const std::vector<StepEnvVar>& vars,
                                             std::string_view failure_mode,
                                             const std::unordered_map<std::string, std::string>& env_file_vars,
                                             std::vector<std::string>& warnings, std::vector<SecretRead>& reads,
                                             const secrets::SecretSource* source, bool audit,
                                             const common::Clock& clock = common::real_clock());

// A copy for display: every variable of effective kind secret shows six bullets.
std::vector<StepEnvVar> mask_secrets(const std::vector<StepEnvVar>& vars);

// The process variables that hold the program's own Vault credentials; no "env"
// variable may hand them to a test run.
bool is_vault_credential_variable(std::string_view name);

}  // namespace secrets
