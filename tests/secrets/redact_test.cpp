/*
 * Checks which forms of a hidden value a Redactor registers, the order it tries them in and the
 * text it puts in their place. A test calls hide() first, then reads the variant and mask pairs
 * through rules() or runs text through apply(). Masks vary between Redactor objects, so expected
 * texts are built from masks read back from the same object.
 */
#include <gtest/gtest.h>

#include "secrets/redact.h"

namespace {

using secrets::Redactor;

std::vector<std::string> variants(const Redactor& r) {
  std::vector<std::string> out;
  for (const auto& [v, m] : r.rules()) out.push_back(v);
  return out;
}

TEST(Redactor, ShortValuesAreNotMaskedLengthsInUtf16Units) {
  // The length that counts is the trimmed one: the padded entry has 9 characters, but only 5 after
  // trimming. The accented entry takes 10 bytes yet measures 5 units.
  for (const char* v : {"abcde", "  abcde \t", "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", ""}) {
    Redactor r;
    r.hide(v);
    EXPECT_TRUE(r.rules().empty()) << v;
    EXPECT_EQ(r.apply("x abcde y"), "x abcde y");
  }
  Redactor emoji;
  emoji.hide("\xF0\x9F\x98\x80\xF0\x9F\x98\x80\xF0\x9F\x98\x80");  // 3 characters, 6 units
  EXPECT_FALSE(emoji.rules().empty());
}

TEST(Redactor, RegistersEncodedFormsLongestFirstWithOneMask) {
  Redactor six;
  six.hide("abcdef");
  // Six bytes fill two base64 groups exactly, so there is no padded form to add. Forms equal to
  // the plain value are not listed twice.
  EXPECT_EQ(variants(six), (std::vector<std::string>{"YWJjZGVm", "abcdef"}));
  EXPECT_EQ(six.rules()[0].second, six.rules()[1].second);
  const std::string mask = six.rules()[0].second;
  ASSERT_EQ(mask.size(), 7u);
  EXPECT_EQ(mask.substr(0, 3), "***");
  EXPECT_EQ(mask.find_first_not_of("0123456789abcdef", 3), std::string::npos);

  Redactor seven;
  seven.hide("abcdefg");
  // Seven bytes leave one over, so the base64 form ends in two padding signs and is also
  // registered without them. The padded form must come first, or its padding would remain in the
  // text after the mask.
  EXPECT_EQ(variants(seven), (std::vector<std::string>{"YWJjZGVmZw==", "YWJjZGVmZw", "abcdefg"}));
  const std::string m7 = seven.rules()[0].second;
  EXPECT_EQ(seven.apply("[YWJjZGVmZw==][YWJjZGVmZw]"), "[" + m7 + "][" + m7 + "]");

  Redactor blank;
  blank.hide("ab cdef");
  EXPECT_EQ(variants(blank), (std::vector<std::string>{"YWIgY2RlZg==", "YWIgY2RlZg", "ab%20cdef", "ab cdef"}));

  Redactor quote;
  quote.hide("ab\"cd\nef");
  const auto qv = variants(quote);
  EXPECT_NE(std::find(qv.begin(), qv.end(), "ab\\\"cd\\nef"), qv.end());
  EXPECT_NE(std::find(qv.begin(), qv.end(), "ab%22cd%0Aef"), qv.end());
  const std::string mq = quote.rules()[0].second;
  EXPECT_EQ(quote.apply("{\"v\":\"ab\\\"cd\\nef\"}"), "{\"v\":\"" + mq + "\"}");
}

TEST(Redactor, MasksEveryOccurrenceAndPrefersLongerValues) {
  Redactor r;
  r.hide("secret1");
  r.hide("secret1-suffix");
  r.hide("aaaaaa");
  const auto mask_of = [&](const std::string& v) {
    for (const auto& [variant, mask] : r.rules())
      if (variant == v) return mask;
    return std::string("?");
  };
  const std::string m1 = mask_of("secret1"), m2 = mask_of("secret1-suffix"), ma = mask_of("aaaaaa");
  EXPECT_EQ(r.apply("a secret1 b secret1-suffix c secret1"), "a " + m1 + " b " + m2 + " c " + m1);
  // Matches are taken from the left and do not overlap: six letters become the mask and the
  // seventh stays.
  EXPECT_EQ(r.apply("aaaaaaa"), ma + "a");
  EXPECT_EQ(Redactor().apply("nothing secret1"), "nothing secret1");
}

TEST(Redactor, KeepsTheFirstMaskForARepeatedOrSharedVariant) {
  Redactor r;
  r.hide("abc%20def");
  // This is a copy, so the second hide() cannot change what it is compared with.
  const auto before = r.rules();
  r.hide("abc%20def");
  EXPECT_EQ(r.rules(), before);
  // "abc def" percent-encodes to the first value, which keeps its own mask.
  r.hide("abc def");
  std::string first_mask, shared_mask, second_mask;
  for (const auto& [v, m] : r.rules()) {
    // Percent-encoding turns the % of the first value into %25, so only that value yields this
    // variant, and its mask identifies the first value.
    if (v == "abc%2520def") first_mask = m;
    if (v == "abc%20def") shared_mask = m;
    if (v == "abc def") second_mask = m;
  }
  EXPECT_EQ(shared_mask, first_mask);
  EXPECT_FALSE(second_mask.empty());
}

TEST(Redactor, MasksDifferBetweenRedactors) {
  // Each mask carries 16 bits; eight values colliding in two salts is out of reach.
  Redactor a, b;
  int differing = 0;
  for (int i = 0; i < 8; ++i) {
    const std::string v = "value-" + std::to_string(i);
    a.hide(v);
    b.hide(v);
    if (a.apply(v) != b.apply(v)) ++differing;
  }
  EXPECT_GT(differing, 0);
}

TEST(Redactor, AlsoMasksTheTrimmedFormOfAPaddedSecret) {
  Redactor r;
  r.hide("  hunter22\n");
  const std::string out = r.apply("password=hunter22;");
  EXPECT_EQ(out.find("hunter22"), std::string::npos);
  // The mask adds 7 characters to the 10 around it, and it starts at offset 9, just after the
  // equals sign.
  EXPECT_EQ(out.size(), std::string("password=;").size() + 7);
  // The padded form is masked whole, with the same mask.
  EXPECT_EQ(r.apply("[  hunter22\n]"), "[" + out.substr(9, 7) + "]");
}

}  // namespace
