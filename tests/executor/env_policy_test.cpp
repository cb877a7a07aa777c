/*
 * Pins down which keys are blocked from the run environment, and that filtering a map drops
 * exactly the pairs with such a key and returns the rest in a new map.
 */
#include "executor/env_policy.h"

#include <gtest/gtest.h>

namespace {

TEST(EnvPolicy, BlockedKeysMatchWholeNamesWithoutRegardToAsciiCase) {
  // Near misses matter as much as hits: a prefix, a suffix or an outer space makes another name,
  // so ENV is blocked while ENV_NAME and ENVIRONMENT pass.
  const std::pair<const char*, bool> cases[] = {
      {"LD_PRELOAD", true},    {"ld_preload", true},
      {"Ld_PreLoad", true},    {"ENV", true},
      {"env", true},           {"PS4", true},
      {"NODE_OPTIONS", true},  {"DYLD_INSERT_LIBRARIES", true},
      {"PYTHONSTARTUP", true}, {"ENVIRONMENT", false},
      {"ENV_NAME", false},     {"MY_LD_PRELOAD", false},
      {"LD_PRELOAD_X", false}, {" LD_PRELOAD", false},
      {"LD_PRELOAD ", false},  {"PS1", false},
      {"PS3", false},          {"", false},
      {"NODE_OPTİONS", false},  // a dotted capital I is not ASCII
  };
  for (const auto& [key, blocked] : cases) EXPECT_EQ(executor::is_blocked_run_env_key(key), blocked) << key;
}

TEST(EnvPolicy, SanitizeKeepsEveryOtherPairUnchanged) {
  // The key alone decides: node_options goes despite its lower case, while VALUE_LOOKS_BLOCKED
  // stays although its value is a blocked name. An empty value is no reason to drop a pair.
  const std::unordered_map<std::string, std::string> env = {{"BASE_URL", "https://staging.example"},
                                                            {"LD_PRELOAD", "/tmp/evil.so"},
                                                            {"node_options", "--require x"},
                                                            {"EMPTY", ""},
                                                            {"VALUE_LOOKS_BLOCKED", "LD_PRELOAD"}};
  const auto kept = executor::sanitize_run_env(env);
  EXPECT_EQ(kept, (std::unordered_map<std::string, std::string>{
                      {"BASE_URL", "https://staging.example"}, {"EMPTY", ""}, {"VALUE_LOOKS_BLOCKED", "LD_PRELOAD"}}));
  EXPECT_EQ(env.size(), 5u);  // the given map is left alone
  EXPECT_TRUE(executor::sanitize_run_env({{"ENV", "x"}, {"PS4", "y"}}).empty());
  EXPECT_TRUE(executor::sanitize_run_env({}).empty());
}

}  // namespace
