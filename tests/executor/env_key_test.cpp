/*
 * Checks that an environment key is a non-empty name of ASCII letters, digits and underscores that
 * does not start with a digit.
 */
#include <gtest/gtest.h>

#include "executor/env_key.h"

namespace {

TEST(EnvKey, AcceptsOnlyAsciiNamesNotStartingWithADigit) {
  for (const char* ok : {"_A1", "API_KEY", "a", "_", "x9"}) {
    EXPECT_TRUE(executor::is_valid_env_key(ok)) << ok;
  }
  for (const char* bad : {"", "2FA", "db-url", "A B", "caf\xC3\xA9", "A=B", "9"}) {
    EXPECT_FALSE(executor::is_valid_env_key(bad)) << bad;
  }
}

}  // namespace
