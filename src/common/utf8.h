// UTF-8 validation and lossy decoding. Pure functions, safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace common {

// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, <= U+10FFFF).
bool is_valid(std::string_view bytes);

// is_valid of a text given in pieces, cut anywhere: feed each piece in order, then ask.
class Utf8Check {
 public:
  void feed(std::string_view piece);
  // Whether the pieces fed so far make well-formed UTF-8, ending with a whole character.
  bool valid() const { return valid_ && carry_.empty(); }

 private:
  // The bytes of a character that a piece ended within.
  std::string carry_;
  bool valid_ = true;
};

// The bytes with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal ill-formed subpart (the WHATWG / Unicode "best practice" rule).
std::string decode_lossy(std::string_view bytes);

// Decodes the code point starting at bytes[pos] of a valid UTF-8 text and advances pos.
// On an ill-formed sequence returns U+FFFD and advances by the maximal subpart.
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

// Appends the UTF-8 form of a code point.
void append(std::string& out, char32_t cp);
// Writes the UTF-8 form of a code point (one to four bytes) at `at`; answers its end.
char* write_utf8(char* at, char32_t cp);

// Number of code points of a valid UTF-8 text (each ill-formed subpart counts as one).
std::size_t code_point_count(std::string_view text);

// Number of UTF-16 code units of a valid UTF-8 text (JavaScript's String.length).
std::size_t utf16_length(std::string_view text);

// The first `count` code points of a valid UTF-8 text (all of it when shorter); never
// cuts inside a character.
std::string_view first_code_points(std::string_view text, std::size_t count);

}  // namespace common
