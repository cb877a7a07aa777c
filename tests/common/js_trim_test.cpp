/*
 * Checks that trimming and word splitting follow JavaScript's white space set, given here as raw
 * UTF-8 bytes.
 */
#include <gtest/gtest.h>

#include "common/js_trim.h"

namespace {

TEST(JsTrim, TrimsExactlyTheJavaScriptSet) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xC2\xA0value\xE3\x80\x80", "value"},     {"\xEF\xBB\xBFvalue", "value"}, {" \t\n\r\v\f", ""}, {"", ""},
      {"\xC2\x85value", "\xC2\x85value"},          // U+0085 stays
      {"\xE2\x80\x8Bvalue", "\xE2\x80\x8Bvalue"},  // U+200B stays
      {"a \xE2\x80\x83 b", "a \xE2\x80\x83 b"},    // inner em space stays
      {" \xE2\x80\xA8x\xE2\x80\xAF ", "x"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::js_trim(in), out) << in;
  EXPECT_EQ(common::js_trim_start("  a "), "a ");
}

TEST(JsTrim, SplitsIntoWords) {
  // The literal is split before "c" because a hex escape takes in the hex digits after it, so
  // \xA0c would be one escape. The doubled no-break space must not yield an empty word.
  const auto words = common::js_split_words(
      "  a\tb\xC2\xA0\xC2\xA0"
      "c  ");
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0], "a");
  EXPECT_EQ(words[1], "b");
  EXPECT_EQ(words[2], "c");
}

}  // namespace
