// The JSON text writer every stored record and reply goes through.
//
// Numbers: integers as written; floats in the shortest form that reads back to the same
// double, without exponent when the power of ten of the first significant digit lies in
// -5..15 (a whole value keeps ".0": 150.0, 0.0, 0.00001), otherwise as d.ddd, "e", an
// explicit sign and the exponent (1e+16, 1.5e-7). Non-finite floats are written as null.
// Strings: '"', '\\' and control characters escaped (\n \r \t \b \f, others as \u00XX),
// everything else, non-ASCII included, written as is; invalid UTF-8 becomes U+FFFD.
// Pretty form: two-space indent, one member per line, "key": value, empty containers as
// {} and [], no final newline. Thread-safe (pure).
#pragma once

#include <string>

#include "common/json.h"

namespace common {

std::string number(double value);
// The text as a JSON string literal, invalid UTF-8 repaired first.
void append_string(std::string& out, std::string_view text);
// Only the inside of the literal, the bytes taken as they are (no quotes, no repair).
void append_escaped(std::string& out, std::string_view text);

std::string compact(const common::Json& value);
std::string compact(const common::SortedJson& value);
std::string pretty(const common::Json& value);
std::string pretty(const common::SortedJson& value);

}  // namespace common
