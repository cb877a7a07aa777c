// The build's identity, fixed when the build is configured: the program's version and the
// short commit id it was built from. Constant for the process; any thread.
#pragma once

#include <string>
#include <string_view>

namespace common {

std::string_view version();  // "1.7.1"
std::string_view commit();   // the short commit id, or "unknown"
// version() + "+" + commit(), the text the program reports as its version.
std::string full_version();

}  // namespace common
