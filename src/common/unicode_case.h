// Full Unicode case mapping (root locale, through ICU) of UTF-8 text, with an ASCII fast
// path. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace unicode_case {

std::string lower(std::string_view text);
std::string upper(std::string_view text);

}  // namespace unicode_case
