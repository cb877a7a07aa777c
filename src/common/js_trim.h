// The white space of JavaScript's String.prototype.trim, the one definition the whole
// program uses to trim, test for blankness and split into words. Pure functions on UTF-8.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace common {

bool is_js_trim_char(char32_t cp);
// Views into the input; nothing is copied.
std::string_view js_trim(std::string_view text);
std::string_view js_trim_start(std::string_view text);
std::string_view js_trim_end(std::string_view text);
inline bool js_is_blank(std::string_view text) { return js_trim(text).empty(); }
// A copy of js_trim(text).
inline std::string js_trimmed(std::string_view text) { return std::string(js_trim(text)); }
// The runs of non-white characters, in order.
std::vector<std::string_view> js_split_words(std::string_view text);

}  // namespace common
