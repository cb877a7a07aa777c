/*
 * Checks that the random source fills what it is asked for without repeating itself, and that hex
 * text is lower case with two digits per byte.
 */
#include "common/random.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>

#include "common/hex.h"

namespace {

TEST(RandomSource, FillsEveryByteAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string token = common::random_source::hex(16);
    ASSERT_EQ(token.size(), 32u);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_TRUE(seen.insert(token).second) << token;
  }
  // A large request is filled through to its last byte (getrandom may answer in parts).
  const std::string big = common::random_source::bytes(1 << 20);
  ASSERT_EQ(big.size(), 1u << 20);
  // A filled 64-byte tail is all zero with a chance of 2^-512, so zeros here mean bytes were left
  // unwritten.
  EXPECT_NE(big.substr(big.size() - 64), std::string(64, '\0'));
  std::array<std::uint8_t, 8> span_bytes{};
  common::random_source::fill(span_bytes);
  // The array starts as zeros, so it must change; eight random zero bytes have a chance of 2^-64.
  EXPECT_NE(span_bytes, (std::array<std::uint8_t, 8>{}));
}

TEST(Hex, LowerWritesTwoDigitsPerByte) {
  EXPECT_EQ(common::hex::lower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(common::hex::lower(""), "");
}

}  // namespace
