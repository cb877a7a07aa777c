// Full Unicode case mapping (root locale, through ICU) of UTF-8 text, with an ASCII fast
// path. Pure; any thread.
// Unicode case mapping of UTF-8 text under the root locale (no language-specific rules),
// with an ASCII fast path. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace common::unicode_case {

std::string lower(std::string_view text);
std::string upper(std::string_view text);

}  // namespace common::unicode_case
namespace common::unicode {

std::string to_lower(std::string_view text);

}  // namespace common::unicode
