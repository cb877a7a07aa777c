/*
 * Classifies a code point as alphanumeric by Unicode properties: alphabetic, or in one of three
 * number categories, so superscript two counts.
 */
#include "common/unicode_class.h"

#include <unicode/uchar.h>

#include <cstdint>

namespace common::unicode {

bool is_alphanumeric(char32_t cp) {
  const auto c = static_cast<UChar32>(cp);
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const std::int8_t type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

}  // namespace common::unicode
