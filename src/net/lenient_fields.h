// Lenient reading of request-body fields, by JavaScript's conversion rules.
//
// Request records are read from an already parsed JSON object with the strict record
// readers (common/record.h); a field that is read leniently uses one of the six decoders
// below through `lenient_field`. A decoder runs only when its key is present (null
// included) and never fails; an absent key gives the decoder's empty result (none, or the
// empty text). `fields_into` runs a record's reader and turns its failure into the 422
// answer. The js_* functions are JavaScript's own conversions (truthiness, String(value),
// parseInt) for handlers that apply them to raw values. All pure.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/js_number.h"
#include "common/json.h"
#include "common/record.h"
#include "net/refusal.h"

namespace net {

// true/false as given; any other value (the texts "true" and "false" too) is none.
std::optional<bool> bool_or_none(const common::Json& value);
// A text as given (the empty text too); any other value is none, never converted.
std::optional<std::string> string_or_none(const common::Json& value);
// A text as given; any other value is the empty text.
std::string string_or_empty(const common::Json& value);
// The text elements of an array, in order, others dropped; a non-array is none.
std::optional<std::vector<std::string>> strings_or_none(const common::Json& value);
// The value itself, present (a null stays a present null): tells "sent" from "absent".
std::optional<common::Json> present_as_value(const common::Json& value);
// Present, with the value's truthiness.
std::optional<bool> present_as_truthy(const common::Json& value);

// JavaScript truthiness: null, false, any zero and "" are false; everything else true.
bool js_truthy(const common::Json& value);
// JavaScript String(value); arrays join their elements with "," (null elements empty).
std::string js_string(const common::Json& value);
// String(element) of each element of an array, null giving "null"; a non-array gives an
// empty list.
std::vector<std::string> js_strings(const common::Json& array);
// JavaScript parseInt(text, 10) with a 64-bit result saturating at +/-(2^63 - 1); none
// where JavaScript gives NaN (no digit after the white space and the optional sign).
std::optional<std::int64_t> js_parse_int(std::string_view text);

// Reads `key` of a record object with one of the decoders above; an absent key gives the
// decoder's empty result without calling it.
template <class Decoder>
auto lenient_field(const common::Object& object, std::string_view key, Decoder decoder)
    -> decltype(decoder(std::declval<const common::Json&>())) {
  const common::Json* v = object.find(key);
  if (v == nullptr) return {};
  return decoder(*v);
}

// Reads record T from a JSON object with common::Decoder<T>, naming the values found in
// messages; a failure answers 422 {"error": reason}.
template <class T>
OrRefusal<T> fields_into(const common::Json& object) {
  common::Context cx;
  cx.naming = common::Naming::kShowValues;
  auto r = common::decode<T>(object, cx, "");
  if (!r.ok()) return Refusal::error(422, r.error().to_string());
  return std::move(r).value();
}

}  // namespace net
