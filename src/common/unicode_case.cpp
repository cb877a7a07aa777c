/*
 * Maps the case of UTF-8 text by one of two routes. ASCII text, the empty text included, is
 * changed byte by byte in a copy; other text is converted to ICU's UTF-16 string, mapped as a
 * whole and converted back. The result can differ in byte length from the input, so offsets into
 * one do not carry over to the other.
 */
#include "common/unicode_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>

#include "common/ascii.h"

namespace common::unicode_case {
namespace {

std::string change_case(std::string_view text, bool to_upper) {
  if (common::is_ascii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (to_upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
      if (!to_upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  if (to_upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string lower(std::string_view text) { return change_case(text, false); }
std::string upper(std::string_view text) { return change_case(text, true); }

}  // namespace common::unicode_case
namespace common::unicode {

std::string to_lower(std::string_view s) {
  bool ascii = true;
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // ASCII.
  for (const char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

}  // namespace common::unicode
