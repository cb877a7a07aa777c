// The start-up variables a run's environment never carries into a test process.
//
// Thirteen names of shells, the dynamic loader and the Node and Python interpreters
// change what a test process runs before any test code does; a run environment (env
// files, workflow steps, the run pipeline) may not set them. Every builder that copies a
// run environment into a TaskSpec passes it through `sanitize_run_env` first. The list is
// fixed. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace executor {

// True when the key equals one of the thirteen names, ASCII letters compared without
// regard to case; nothing is trimmed and there is no prefix rule.
bool is_blocked_run_env_key(std::string_view key);

// A new map with every pair whose key is not blocked; dropped pairs are not reported.
std::unordered_map<std::string, std::string> sanitize_run_env(const std::unordered_map<std::string, std::string>& env);

}  // namespace executor
