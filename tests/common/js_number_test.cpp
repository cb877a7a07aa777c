/*
 * Compares js_number_string with the text JavaScript gives for the same double, using one table
 * that runs from signed zeros to the largest finite value.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "common/js_number.h"

namespace {

TEST(JsNumberString, MatchesJavaScript) {
  // The pairs 1e20 and 1e21, and 0.000001 and 1e-7, stand on either side of the switch from plain
  // digits to exponent form.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {1, "1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {0.000001, "0.000001"},
      {0.0000001, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(common::js_number_string(value), text);
}

}  // namespace
