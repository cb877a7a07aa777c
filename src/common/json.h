// The JSON value types of the program. `Json` keeps the keys in insertion order, which
// is how every record writes its declared key order; `SortedJson` keeps them sorted.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace common {
using Json = nlohmann::ordered_json;
using SortedJson = nlohmann::json;

// The value, or null when there is none: how records write an optional value that is
// always present as a key.
template <class T>
Json or_null(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}
inline Json text_or_null(const std::optional<std::string>& text) {
  return or_null(text);
}

// The member `key` of an object; none when the value is not an object or lacks the key.
inline const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}
}  // namespace common
