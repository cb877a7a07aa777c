/*
 * Checks the small text helpers: UTF-8 decoding and validation, trimming of white space,
 * lower-casing, URL scheme detection, time stamps, error chains and console labels. The tests
 * share no state, and the larger ones run a table of inputs with the expected result beside each.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/ascii.h"
#include "common/console.h"
#include "common/error.h"
#include "common/time_text.h"
#include "common/unicode_space.h"
#include "common/utf8.h"

namespace {

using namespace std::chrono;

TEST(Utf8, LossyDecodingReplacesEachMaximalSubpart) {
  // Where a literal is split after a hex escape, as between \xff and b, the split is needed: b is
  // a hex digit and would be read as part of the escape. E2 82 is a valid start of a longer
  // character and gives one replacement, while in ED A0 80 no two bytes can belong together, so
  // each gives its own.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"a\xff"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xE2\x82", "\xEF\xBF\xBD"},                              // truncated sequence: one U+FFFD
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong: two
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate: three
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::decode_lossy(in), out);
  // Code units, not characters: a takes one, the character outside the basic plane takes a
  // surrogate pair, and U+00E9 takes one, which makes 4.
  EXPECT_EQ(common::utf16_length("a\xF0\x9F\x98\x80\xC3\xA9"), 4u);
}

TEST(Utf8, ValidityIsCheckedAcrossLongAsciiRuns) {
  // 21 is two runs of eight bytes plus five, so a check that takes eight bytes at a time also has
  // to handle a remainder. The other cases put the first non-ASCII byte just after, or just
  // before, an eight-byte boundary.
  const std::string ascii(21, 'a');
  const std::pair<std::string, bool> cases[] = {
      {ascii, true},
      {ascii + "\xC3\xA9" + ascii, true},
      {ascii + "\xff", false},
      {"abcdefgh\x80", false},
      {ascii.substr(0, 8) + "\xF0\x9F\x98", false},  // truncated right after a full word
      {ascii.substr(0, 7) + "\xE2\x82\xAC" + ascii, true},
      {ascii + "\xED\xA0\x80", false},
      {"", true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(common::is_valid(text), valid) << text;
}

// Given in pieces cut anywhere, within a character too, a text is judged as it is whole.
TEST(Utf8, ATextInPiecesIsCheckedAsAWhole) {
  const std::string texts[] = {
      "a\xC3\xA9"
      "b\xE2\x82\xAC\xF0\x9F\x98\x80"
      "c",
      "\xF0\x9F\x98\x80\xF0\x9F\x98\x80",
      "ab\xE2\x82",        // ends within a character
      "a\xE2\x41\x82",     // a character broken by another
      "\xC0\xAF",          // overlong
      "x\xED\xA0\x80y",    // surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
      "\xff",
      "",
  };
  for (const std::string& text : texts) {
    // The sizes run from single bytes to one more than the length, so every cut position occurs
    // and the text is also given whole. For the empty text nothing is fed, and the fresh checker
    // must report it as valid.
    for (std::size_t size = 1; size <= text.size() + 1; ++size) {
      common::Utf8Check check;
      for (std::size_t at = 0; at < text.size(); at += size) check.feed(std::string_view(text).substr(at, size));
      EXPECT_EQ(check.valid(), common::is_valid(text)) << "pieces of " << size << " of " << text;
    }
  }
}

TEST(UnicodeSpace, TrimsTheWhiteSpaceSetOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {" \t\n\v\f\r a b \u0085\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000", "a b"},
      {"\ufeffword\ufeff", "\ufeffword\ufeff"},  // U+FEFF is JavaScript's, not Unicode's
      {"\u200bx\u180e", "\u200bx\u180e"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(common::unicode::trim(in), out) << in;
  // Only ASCII letters are lowered; U+00C9 stays as it is.
  EXPECT_EQ(common::to_lower("ForbidOnly \u00c9 NO TESTS"), "forbidonly \u00c9 no tests");
}

TEST(Ascii, HttpSchemeInAnyCaseAtTheVeryStart) {
  const std::pair<std::string_view, bool> cases[] = {
      {"http://h", true},   {"HTTPS://h/x", true}, {"hTtP://", true},          {"https:/h", false},
      {"ftp://h", false},   {" http://h", false},  {"http:", false},           {"", false},
      {"httpx://h", false}, {"https", false},      {"\xc4\xb0ttp://h", false},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(common::has_http_scheme(text), want) << text;
}

TEST(TimeText, Rfc3339UsesTheFewestFractionDigits) {
  const auto base = sys_days(year(2025) / 3 / 14) + hours(9) + minutes(26) + seconds(53);
  const common::time_text::TimePoint t(base.time_since_epoch());
  EXPECT_EQ(common::time_text::rfc3339_utc(t), "2025-03-14T09:26:53+00:00");
  // The fraction grows in groups of three digits as the value needs them: 589 ms takes three,
  // 589001 microseconds six and 7 ns nine.
  EXPECT_EQ(common::time_text::rfc3339_utc(t + milliseconds(589)), "2025-03-14T09:26:53.589+00:00");
  EXPECT_EQ(common::time_text::rfc3339_utc(t + microseconds(589001)), "2025-03-14T09:26:53.589001+00:00");
  EXPECT_EQ(common::time_text::rfc3339_utc(t + nanoseconds(7)), "2025-03-14T09:26:53.000000007+00:00");
  EXPECT_EQ(common::time_text::format_utc(t + milliseconds(5), "%Y-%m-%dT%H-%M-%S-%3fZ"), "2025-03-14T09-26-53-005Z");
  // The offset is subtracted to reach UTC: 11:26:53.589 at +02:00 is 09:26:53.589.
  EXPECT_EQ(common::time_text::parse_rfc3339("2025-03-14T11:26:53.589+02:00"), t + milliseconds(589));
  EXPECT_EQ(common::time_text::parse_rfc3339("2025-03-14T09:26:53Z"), t);
  // Refused in turn: empty text, a date alone, a day that does not exist, no offset, an offset
  // without its colon, and text after the end.
  for (const char* bad : {"", "2025-03-14", "2025-02-30T00:00:00Z", "2025-03-14T09:26:53", "2025-03-14T09:26:53+0200",
                          "2025-03-14T09:26:53Zx"})
    EXPECT_FALSE(common::time_text::parse_rfc3339(bad).has_value()) << bad;
}

TEST(ErrorChain, ReadsOutermostFirst) {
  common::Error e = common::Error::from_errno("open /x", ENOENT);
  // Context added later goes in front, so the message reads from the outermost step to the
  // system's reason.
  e = std::move(e).with_context("Failed to run 'x'");
  EXPECT_EQ(e.to_string(), "Failed to run 'x': open /x: No such file or directory");
  common::Result<int> r = common::Error("boom");
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(r.value_or(3), 3);
}

TEST(Console, LabelsPadToTwelveColumns) {
  EXPECT_EQ(common::labelled("Storage:", "sqlite"), "  Storage:    sqlite");
  // The label has 18 characters, more than the 12 columns, so it is kept whole and the value
  // follows without a space.
  EXPECT_EQ(common::labelled("A-very-long-label:", "x"), "  A-very-long-label:x");
}

}  // namespace
