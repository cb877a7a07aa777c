// The JSON value types of the program. `Json` keeps the keys in insertion order, which
// is how every record writes its declared key order; `SortedJson` keeps them sorted.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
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
inline Json text_or_null(const std::optional<std::string>& text) { return or_null(text); }

// The same value with the keys of every object, nested ones included, in ascending byte
// order: how an answer built as a generic JSON value writes a record.
inline SortedJson sorted_copy(const Json& value) {
  if (value.is_object()) {
    SortedJson out = SortedJson::object();
    for (const auto& [key, member] : value.items()) out[key] = sorted_copy(member);
    return out;
  }
  if (value.is_array()) {
    SortedJson out = SortedJson::array();
    for (const auto& element : value) out.push_back(sorted_copy(element));
    return out;
  }
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>();
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>();
    case Json::value_t::number_float:
      return value.get<double>();
    default:
      return nullptr;
  }
}

// The same for a value no longer needed, whose texts are moved rather than copied.
inline SortedJson sorted_copy(Json&& value) {
  if (value.is_object()) {
    SortedJson out = SortedJson::object();
    for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = sorted_copy(std::move(it.value()));
    return out;
  }
  if (value.is_array()) {
    SortedJson out = SortedJson::array();
    for (Json& element : value) out.push_back(sorted_copy(std::move(element)));
    return out;
  }
  if (value.is_string()) return std::move(value.get_ref<std::string&>());
  return sorted_copy(static_cast<const Json&>(value));
}

// The member `key` of an object; none when the value is not an object or lacks the key.
inline const Json* member(const Json& value, const char* key) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(key);
  return it == value.end() ? nullptr : &*it;
}
}  // namespace common
