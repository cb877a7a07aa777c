// The JSON value types of the program. `Json` keeps the keys in insertion order, which
// is how every record writes its declared key order; `SortedJson` keeps them sorted.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace common {
using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// The text, or null when there is none: how records write an optional text that is always
// present as a key.
inline Json text_or_null(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json(nullptr);
}
}  // namespace common
