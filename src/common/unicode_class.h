// Unicode character classes through ICU, for names whose rules say "letters and digits of
// any script". Pure; any thread.
#pragma once

namespace common::unicode {

// A letter or digit of any script: the Alphabetic property, or a decimal digit, letter
// number or other number.
bool is_alphanumeric(char32_t cp);

}  // namespace common::unicode
