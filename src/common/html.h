// HTML text escaping for the pages the program writes itself. Pure.
#pragma once

#include <string>
#include <string_view>

namespace common {

// "&" "<" ">" '"' "'" as "&amp;" "&lt;" "&gt;" "&quot;" "&#39;", the ampersand first;
// every other byte (control and non-ASCII characters too) stays as it is.
std::string escape(std::string_view text);

}  // namespace common
