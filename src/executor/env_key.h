// The rule for names that may become environment variables of a run.
#pragma once

#include <string_view>

namespace executor {

// True when the key is not empty, does not begin with an ASCII digit, and holds only
// ASCII letters, ASCII digits and "_" (any other byte, non-ASCII included, refuses it).
bool is_valid_env_key(std::string_view key);

}  // namespace executor
