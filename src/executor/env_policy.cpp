/*
 * Filters a run's environment by name alone: each key is compared with a fixed list, and pairs
 * that match none are copied into a new map, leaving the caller's map unchanged.
 */
#include "executor/env_policy.h"

#include "common/ascii.h"

namespace executor {
namespace {

constexpr std::string_view kBlocked[] = {"ENV",
                                         "PS4",
                                         "LD_AUDIT",
                                         "BASH_ENV",
                                         "SHELLOPTS",
                                         "LD_PRELOAD",
                                         "PYTHONPATH",
                                         "NODE_OPTIONS",
                                         "PYTHONSTARTUP",
                                         "LD_LIBRARY_PATH",
                                         "DYLD_LIBRARY_PATH",
                                         "DYLD_FRAMEWORK_PATH",
                                         "DYLD_INSERT_LIBRARIES"};

}  // namespace

bool is_blocked_run_env_key(std::string_view key) {
  for (const auto name : kBlocked) {
    // The whole name must match: `ld_preload` is blocked, `LD_PRELOAD_X` is not.
    if (common::iequals(key, name)) return true;
  }
  return false;
}

std::unordered_map<std::string, std::string> sanitize_run_env(const std::unordered_map<std::string, std::string>& env) {
  std::unordered_map<std::string, std::string> out;
  for (const auto& [key, value] : env) {
    // The map's keys are case-sensitive, so `Env` and `ENV` can both be present; each is tested
    // separately and both are dropped.
    if (!is_blocked_run_env_key(key)) out.emplace(key, value);
  }
  return out;
}

}  // namespace executor
