// Environment lookup with the legacy names of six variables.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common {

// The variable's value when it is set and valid UTF-8 (an empty value included);
// otherwise, for the six variables that had an older name, that name's value by the same
// rule; otherwise nothing.
std::optional<std::string> var(std::string_view name);

// The variable's value when it is set and valid UTF-8 (an empty value included); never an
// older name's.
std::optional<std::string> plain_var(std::string_view name);

// The older name of a variable, or nothing.
std::optional<std::string_view> legacy_name(std::string_view name);

}  // namespace common
