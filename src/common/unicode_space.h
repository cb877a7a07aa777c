// The Unicode White_Space set (U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000), for texts whose rules name
// Unicode white space rather than JavaScript's (which differs by U+0085 and U+FEFF; see
// common/js_trim.h). Pure functions on UTF-8; any thread.
#pragma once

#include <string_view>

namespace common::unicode {

bool is_white_space(char32_t cp);
// A view into the input without its leading and trailing white space.
std::string_view trim(std::string_view text);

}  // namespace common::unicode
