#include "common/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

TEST(EnvVar, FallsBackToTheLegacyNameOnlyForTheSix) {
  ::unsetenv("OMBRIX_PORT");
  ::setenv("TRV_PORT", "9000", 1);
  EXPECT_EQ(common::var("OMBRIX_PORT"), "9000");
  ::setenv("OMBRIX_PORT", "", 1);
  EXPECT_EQ(common::var("OMBRIX_PORT"), "");  // an empty value is a value
  ::setenv("OMBRIX_PORT", "\xff", 1);
  EXPECT_EQ(common::var("OMBRIX_PORT"), "9000");  // not Unicode: the legacy name decides
  ::unsetenv("OMBRIX_PORT");
  ::unsetenv("TRV_PORT");
  ::setenv("TRV_VAULT_ADDR", "x", 1);
  EXPECT_FALSE(common::var("OMBRIX_VAULT_ADDR").has_value());
  ::unsetenv("TRV_VAULT_ADDR");
}

}  // namespace
