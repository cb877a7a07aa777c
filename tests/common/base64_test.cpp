#include "common/base64.h"

#include <gtest/gtest.h>

namespace {

TEST(Base64, EncodesAndDecodesStrictly) {
  const std::pair<std::string, std::string> round_trips[] = {
      {"", ""},        {"f", "Zg=="},        {"fo", "Zm8="},
      {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {std::string("\0\xff\xfe", 3), "AP/+"},
  };
  for (const auto& [bytes, text] : round_trips) {
    EXPECT_EQ(common::base64::encode(bytes), text);
    EXPECT_EQ(common::base64::decode_strict(text), bytes) << text;
  }
  // Not whole quads, padding in the middle, bits left set under the padding, white space,
  // the URL alphabet.
  for (const char* bad : {"Zg", "Zg=", "Zg==Zg==", "Zh==", "Zm9=", "Zm9v\n", "AP_-"})
    EXPECT_FALSE(common::base64::decode_strict(bad).has_value()) << bad;
}

}  // namespace
