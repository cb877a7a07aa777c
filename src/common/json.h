// The JSON value types of the program. `Json` keeps the keys in insertion order, which
// is how every record writes its declared key order; `SortedJson` keeps them sorted.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

namespace common {
using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// The value, or null when there is none (for records that write every key).
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
}  // namespace common
