// Texts made fit for one console line.
#pragma once

#include <string>
#include <string_view>

namespace common {

// The text as one console line: every control character (a line break among them) becomes
// a space.
std::string one_line(std::string_view text);

}  // namespace common
