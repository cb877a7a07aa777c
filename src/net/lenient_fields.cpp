/*
 * Converts single JSON values for request records and handlers, either by strict type tests that
 * drop a mismatch or by JavaScript's rules. Two helpers carry the JavaScript side: as_double gives
 * truthiness and text one number form, and append_js_string builds text recursively into one
 * output string. The functions share no state and report a mismatch through their result, not
 * through an error.
 */
#include "net/lenient_fields.h"

#include <limits>

#include "common/js_trim.h"
#include "common/utf8.h"

namespace net {

using common::js_number_string;

using common::Json;

std::optional<bool> bool_or_none(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  return std::nullopt;
}

std::optional<std::string> string_or_none(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::nullopt;
}

std::string string_or_empty(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  return std::string();
}

// An array without texts gives a present, empty list, not none: [1, "a", null] gives ["a"] and [1]
// gives [].
std::optional<std::vector<std::string>> strings_or_none(const Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<Json> present_as_value(const Json& value) { return value; }

std::optional<bool> present_as_truthy(const Json& value) { return js_truthy(value); }

namespace {

// Unsigned is tested first so that a value above 2^63 - 1 is not read as int64. Integers beyond
// 2^53 may round, as JavaScript's numbers do.
double as_double(const Json& number) {
  if (number.is_number_unsigned()) return static_cast<double>(number.get<std::uint64_t>());
  if (number.is_number_integer()) return static_cast<double>(number.get<std::int64_t>());
  return number.get<double>();
}

// The in_array flag makes null empty inside an array but "null" at the top. Nested arrays flatten
// into the same commas: [1, null, [2, 3]] gives "1,,2,3".
void append_js_string(std::string& out, const Json& value, bool in_array) {
  if (value.is_null()) {
    if (!in_array) out += "null";
  } else if (value.is_boolean()) {
    out += value.get<bool>() ? "true" : "false";
  } else if (value.is_number()) {
    out += js_number_string(as_double(value));
  } else if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else if (value.is_array()) {
    bool first = true;
    for (const auto& item : value) {
      if (!first) out += ',';
      first = false;
      append_js_string(out, item, true);
    }
  } else {
    out += "[object Object]";
  }
}

}  // namespace

bool js_truthy(const Json& value) {
  if (value.is_null()) return false;
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return as_double(value) != 0.0;
  if (value.is_string()) return !value.get_ref<const std::string&>().empty();
  return true;
}

std::string js_string(const Json& value) {
  std::string out;
  append_js_string(out, value, false);
  return out;
}

std::vector<std::string> js_strings(const Json& array) {
  std::vector<std::string> out;
  if (!array.is_array()) return out;
  out.reserve(array.size());
  for (const auto& item : array) out.push_back(js_string(item));
  return out;
}

// Reading stops at the first character that is not a digit, so "12px" gives 12 and "0x10" gives 0,
// while "- 5" gives none.
std::optional<std::int64_t> js_parse_int(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    if (!common::is_js_trim_char(common::next_code_point(text, next))) break;
    pos = next;
  }
  bool negative = false;
  if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    negative = text[pos] == '-';
    ++pos;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  bool digits = false;
  for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
    digits = true;
    const int d = text[pos] - '0';
    // The test comes before the multiplication, so nothing overflows. Once value is kMax, each
    // further digit keeps it there, and its negation still fits in 64 bits.
    value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
  }
  if (!digits) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace net
