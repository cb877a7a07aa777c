/*
 * Writes a JSON tree as text by appending to one output string. write recurses through arrays and
 * objects for both Json types and hands strings to append_string and floats to number; the compact
 * and pretty forms differ only in a flag passed down. number takes the shortest digits from
 * std::to_chars and lays them out again itself, so that the choice between plain and exponent form
 * follows this writer's own range.
 */
#include "common/json_write.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/ascii.h"
#include "common/utf8.h"

namespace common {
namespace {

template <class J>
void write(std::string& out, const J& v, int indent, bool pretty) {
  using T = nlohmann::detail::value_t;
  // Two spaces a level: newline(2) gives a line break and four spaces.
  const auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case T::null:
    case T::discarded:
      out += "null";
      return;
    case T::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case T::number_integer:
      out += std::to_string(v.template get<std::int64_t>());
      return;
    case T::number_unsigned:
      out += std::to_string(v.template get<std::uint64_t>());
      return;
    case T::number_float:
      out += number(v.template get<double>());
      return;
    case T::string:
      append_string(out, v.template get_ref<const std::string&>());
      return;
    case T::binary:
      out += "null";
      return;
    case T::array: {
      // Returning early keeps the pretty form from putting a line break between the brackets.
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(indent + 1);
        write(out, item, indent + 1, pretty);
      }
      // The closing bracket goes back to the container's own level, one less than its items.
      if (pretty) newline(indent);
      out += ']';
      return;
    }
    case T::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(indent + 1);
        append_string(out, it.key());
        out += pretty ? ": " : ":";
        write(out, it.value(), indent + 1, pretty);
      }
      if (pretty) newline(indent);
      out += '}';
      return;
    }
  }
}

template <class J>
std::string dump(const J& v, bool pretty) {
  std::string out;
  write(out, v, 0, pretty);
  return out;
}

}  // namespace

std::string number(double value) {
  // Must come before the digit work: to_chars writes infinities and NaN as words, with no exponent
  // to find.
  if (!std::isfinite(value)) return "null";
  // The sign of zero is kept, so -0.0 survives being written and read back.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  char buf[64];
  // Shortest round-trip digits in scientific form: d[.ddd]e<sign><exp>.
  const auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const std::size_t e = sci.find('e');
  std::string digits;
  digits += sci[0];
  // An exponent mark beyond index 1 means that a point sits at index 1. For 1.5e-07 the mark is at
  // 3, so one digit is taken from index 2 and digits becomes 15; for 1e+16 there is no fraction to
  // take.
  if (e > 1) digits.append(sci.substr(2, e - 2));
  int exp = 0;
  // std::from_chars accepts a minus but no plus, so a plus is stepped over. Leading zeros vanish
  // in the parse: -07 gives -7.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp);
  const int k = static_cast<int>(digits.size());
  if (exp >= -5 && exp <= 15) {
    if (exp < 0) {
      out += "0.";
      // 1.5e-04 has exp -4: three zeros after the point, then 15, giving 0.00015.
      out.append(static_cast<std::size_t>(-exp - 1), '0');
      out += digits;
    } else if (k <= exp + 1) {
      out += digits;
      // 1.5e+02 has k 2 and exp 2: one zero pads 15 to 150, and the .0 marks it as a float, so it
      // does not read back as an integer.
      out.append(static_cast<std::size_t>(exp + 1 - k), '0');
      out += ".0";
    } else {
      // More digits than whole places: 1.25e+01 splits 125 after exp + 1 = 2 digits into 12.5.
      out += digits.substr(0, static_cast<std::size_t>(exp + 1));
      out += '.';
      out += digits.substr(static_cast<std::size_t>(exp + 1));
    }
  } else {
    out += digits[0];
    if (k > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += exp < 0 ? '-' : '+';
    // Written without padding, so to_chars' 1.5e-07 comes out as 1.5e-7.
    out += std::to_string(exp < 0 ? -exp : exp);
  }
  return out;
}

void append_escaped(std::string& out, std::string_view text) {
  // Runs of bytes that need no escape are appended whole.
  const auto plain = [](unsigned char c) { return c >= 0x20 && c != '"' && c != '\\'; };
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t run = i;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.data() + i, run - i);
    if (run == text.size()) break;
    // Steps past the special byte now, so every escape branch below resumes after it.
    i = run + 1;
    const auto c = static_cast<unsigned char>(text[run]);
    if (const std::string_view esc = backslash_escape(text[run]); !esc.empty()) {
      out += esc;
    } else if (c == '\b') {
      out += "\\b";
    } else if (c == '\f') {
      out += "\\f";
    } else {  // the other control characters
      char code[8];
      std::snprintf(code, sizeof code, "\\u%04x", c);
      out += code;
    }
  }
}

void append_string(std::string& out, std::string_view text) {
  // Declared outside the branch because text may be pointed at it and is read until the end of the
  // function.
  std::string repaired;
  // Valid text skips the repair and is not copied.
  if (!common::is_valid(text)) {
    repaired = common::decode_lossy(text);
    text = repaired;
  }
  out += '"';
  append_escaped(out, text);
  out += '"';
}

std::string compact(const common::Json& value) { return dump(value, false); }
std::string compact(const common::SortedJson& value) { return dump(value, false); }
std::string pretty(const common::Json& value) { return dump(value, true); }
std::string pretty(const common::SortedJson& value) { return dump(value, true); }

}  // namespace common
