// The JSON value types of the program. `Json` keeps the keys in insertion order, which
// is how every record writes its declared key order; `SortedJson` keeps them sorted.
#pragma once

#include <nlohmann/json.hpp>

namespace common {
using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;
}  // namespace common
