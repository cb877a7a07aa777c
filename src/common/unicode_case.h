// Unicode case mapping of UTF-8 text under the root locale (no language-specific rules),
// with an ASCII fast path. Pure; any thread.
#pragma once

#include <string>
#include <string_view>

namespace unicode {

std::string to_lower(std::string_view text);

}  // namespace unicode
