/*
 * Turns lists of workflow variables into the environment of a run. merge_env_vars lays one list
 * over another, and resolve_env_vars walks a list in order and obtains each value by its kind,
 * leaving vault variables to resolve_vault, which applies the failure mode when the source fails.
 * Warnings and audit records go into vectors the caller owns, so they outlast an error that ends
 * the walk. mask_secrets produces a copy of a list with the stored secrets hidden.
 */
#include "secrets/step_env.h"

#include <fmt/format.h>

#include "common/env.h"
#include "common/record_table.h"
#include "config/secrets_config.h"
#include "secrets/secret_crypto.h"
#include "secrets/secret_source.h"

// Written only, one entry of a run's `secret-reads.json`.
OMBRIX_WRITTEN_FIELDS(secrets::SecretRead, std::make_tuple(field("key", &R::key), field("reference", &R::reference),
                                                           field("at", &R::at), field("ok", &R::ok)));

namespace secrets {

using config::kSecretMask;
using config::StepEnvVar;
using config::StepEnvVarKind;
namespace {

// Compared as whole names and with case, so a further credential variable needs its own entry
// here.
constexpr std::string_view kVaultCredentials[] = {"OMBRIX_VAULT_TOKEN",   "OMBRIX_VAULT_SECRET_ID",
                                                  "OMBRIX_VAULT_ROLE_ID", "VAULT_TOKEN",
                                                  "VAULT_SECRET_ID",      "VAULT_ROLE_ID"};

// The final value of a vault variable, by the source or by the failure mode.
common::Result<std::string> resolve_vault(const StepEnvVar& var, std::string_view failure_mode,
                                          const std::unordered_map<std::string, std::string>& env_file_vars,
                                          std::vector<std::string>& warnings, std::vector<SecretRead>& reads,
                                          const secrets::SecretSource* source, bool audit, const common::Clock& clock) {
  // Fails under every failure mode: without a source neither the env files nor a cache is
  // consulted, and no audit record is made.
  if (source == nullptr) {
    return common::Error(
        fmt::format("'{}' reads from a vault, but none is connected to this project. Connect one in the "
                    "project settings, or change the variable's kind.",
                    var.key));
  }
  auto value = source->resolve(var.value);
  if (audit) {
    // Recorded before the failure mode is applied, so a read that is then rescued by an env file
    // or the cache still shows ok as false. The record holds the reference, not the value.
    reads.push_back(SecretRead{var.key, var.value, common::time_text::rfc3339_utc(clock.wall()), value.ok()});
  }
  if (value.ok()) return std::move(value).value();

  const std::string& error = value.error().headline();
  if (failure_mode == "fallback") {
    if (const auto it = env_file_vars.find(var.key); it != env_file_vars.end()) {
      warnings.push_back(
          fmt::format("[secrets] '{}' fell back to the value from the env files - the vault said: {}", var.key, error));
      return it->second;
    }
    return common::Error(
        fmt::format("'{}': {} (failure mode 'fallback', but no env file supplies '{}' - with env files "
                    "switched off there is nothing beneath the vault)",
                    var.key, error, var.key));
  }
  if (failure_mode == "cache") {
    // Contacts nothing. The exec provider keeps no cache, so with it this mode always ends in the
    // error below.
    if (auto cached = source->stale(var.value)) {
      // The cast cuts off fractions: an age of 59.9 s is reported as 59s.
      const auto age = std::chrono::duration_cast<std::chrono::seconds>(cached->second).count();
      warnings.push_back(
          fmt::format("[secrets] '{}' fell back to a cached value {}s old - the vault said: {}", var.key, age, error));
      return std::move(cached->first);
    }
    return common::Error(
        fmt::format("'{}': {} (failure mode 'cache', but nothing was cached - a project with the cache TTL "
                    "at 0 stores nothing to fall back to)",
                    var.key, error));
  }
  // Reached by every mode other than the two above, so an unknown or misspelt mode fails the
  // variable instead of falling back.
  return common::Error(fmt::format("'{}': {}", var.key, error));
}

}  // namespace

bool is_vault_credential_variable(std::string_view name) {
  for (const auto c : kVaultCredentials) {
    if (c == name) return true;
  }
  return false;
}

common::Json to_json(const SecretRead& read) { return common::write_fields(read); }

std::vector<StepEnvVar> merge_env_vars(const std::vector<StepEnvVar>& base, const std::vector<StepEnvVar>& overlay) {
  // Starting from the base keeps its order. An overlay entry replaces the whole entry of the same
  // key in place, kind included, and new keys go to the end: A, B with B', C over it gives A, B',
  // C.
  std::vector<StepEnvVar> merged = base;
  for (const auto& var : overlay) {
    bool replaced = false;
    for (auto& existing : merged) {
      if (existing.key == var.key) {
        existing = var;
        replaced = true;
        break;
      }
    }
    if (!replaced) merged.push_back(var);
  }
  return merged;
}

common::Result<ResolvedEnv> resolve_env_vars(const Keys& keys, const std::vector<StepEnvVar>& vars,
                                             std::string_view failure_mode,
                                             const std::unordered_map<std::string, std::string>& env_file_vars,
                                             std::vector<std::string>& warnings, std::vector<SecretRead>& reads,
                                             const secrets::SecretSource* source, bool audit,
                                             const common::Clock& clock) {
  ResolvedEnv out;
  for (const auto& var : vars) {
    const StepEnvVarKind kind = var.effective_kind();
    std::string value;
    switch (kind) {
      case StepEnvVarKind::kPlain:
        value = var.value;
        break;
      case StepEnvVarKind::kSecret:
        // There is no error path here because decryption hands back what it cannot decrypt: a
        // plain value typed by hand works as it is, and a value sealed under other keys reaches
        // the run still in its sealed form.
        value = decrypt_secret(keys, var.value);
        break;
      case StepEnvVarKind::kEnv: {
        // The program's own Vault login must not reach test code through a variable.
        if (is_vault_credential_variable(var.value)) {
          return common::Error(
              fmt::format("'{}' reads the process variable '{}', which holds this runner's own Vault "
                          "credentials and is never passed to a run. Give the test its own secret instead.",
                          var.key, var.value));
        }
        // The value of this kind is the name of the process variable to read: key DB_PASS with
        // value CI_DB_PASS reads CI_DB_PASS and sets DB_PASS.
        auto found = common::var(var.value);
        if (!found) {
          return common::Error(
              fmt::format("'{}' reads the process variable '{}', which is not set. Set it in the deployment "
                          "(systemd EnvironmentFile, Kubernetes envFrom, compose environment) and restart the "
                          "runner.",
                          var.key, var.value));
        }
        value = std::move(*found);
        break;
      }
      case StepEnvVarKind::kVault: {
        auto resolved = resolve_vault(var, failure_mode, env_file_vars, warnings, reads, source, audit, clock);
        // The first failure ends the walk, and the values resolved so far are dropped with `out`.
        if (!resolved.ok()) return std::move(resolved).error();
        value = std::move(resolved).value();
        break;
      }
    }
    // The copy must be taken before the move below empties `value`. When a key occurs twice, the
    // later value wins in `env`, while both stay in `secret_values`.
    if (kind != StepEnvVarKind::kPlain) out.secret_values.push_back(value);
    out.env[var.key] = std::move(value);
  }
  return out;
}

std::vector<StepEnvVar> mask_secrets(const std::vector<StepEnvVar>& vars) {
  std::vector<StepEnvVar> out;
  out.reserve(vars.size());
  for (const auto& var : vars) {
    // Only this kind holds the secret itself. Vault and process variables carry a reference or a
    // name, which may be shown, so they are copied unchanged.
    if (var.effective_kind() == StepEnvVarKind::kSecret) {
      // Built from an empty entry instead of a copy, so nothing of the stored value comes along.
      // The kind is set outright, which lets the `secret` flag be false.
      StepEnvVar masked;
      masked.key = var.key;
      masked.value = kSecretMask;
      masked.kind = StepEnvVarKind::kSecret;
      masked.secret = false;
      out.push_back(std::move(masked));
    } else {
      out.push_back(var);
    }
  }
  return out;
}

}  // namespace secrets
