// JavaScript's Number-to-String conversion (radix 10), for texts that must read exactly
// as the web UI or a JavaScript peer would write the same number. Pure.
#pragma once

#include <string>

namespace common {

std::string js_number_string(double value);

}  // namespace common
