// The field tables behind the strict readers of the report records and the run record,
// and the two generic readers that walk them: one over JSON text (json_pull, one pass,
// no generic document) and one over an already parsed JSON value. Both apply the same
// rules, so a record reads the same whichever way it arrives:
//   - object form: keys matched exactly; a known key given twice fails ("duplicate field
//     `x`"); unknown keys are read over; a key of the required mask that is absent fails
//     ("missing field `x`"); others keep the record's default;
//   - positional form: an array of the field values in declaration order; more elements
//     than fields fail, and so does an array shorter than the schema's minimum length;
//   - a value of the wrong JSON type fails ("invalid type: null, expected a string").
// Only the report and run-record modules include this header.
#pragma once

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "report/json_pull.h"
#include "report/report.h"

namespace report::schema {

template <class Rec, class T>
struct Field {
  const char* name;
  T Rec::*member;
};

template <class Rec, class T>
constexpr Field<Rec, T> field(const char* name, T Rec::*member) {
  return Field<Rec, T>{name, member};
}

// Specialised per record: kName, fields (a tuple of Field), kRequired (bit mask of fields
// whose key must be present in the object form) and kMinArrayLength.
template <class Rec>
struct Schema;

template <class Rec>
constexpr std::size_t field_count() {
  return std::tuple_size_v<std::decay_t<decltype(Schema<Rec>::fields)>>;
}

template <class Rec, class Fn, std::size_t... I>
void with_field_impl(std::size_t index, Fn&& fn, std::index_sequence<I...>) {
  ((index == I ? (fn(std::get<I>(Schema<Rec>::fields)), 0) : 0), ...);
}

// Calls fn with the Field at `index`.
template <class Rec, class Fn>
void with_field(std::size_t index, Fn&& fn) {
  with_field_impl<Rec>(index, std::forward<Fn>(fn), std::make_index_sequence<field_count<Rec>()>{});
}

template <class Rec, std::size_t... I>
int index_of_impl(std::string_view key, std::index_sequence<I...>) {
  int found = -1;
  ((found < 0 && key == std::get<I>(Schema<Rec>::fields).name ? (found = static_cast<int>(I)) : 0),
   ...);
  return found;
}

template <class Rec>
int index_of(std::string_view key) {
  return index_of_impl<Rec>(key, std::make_index_sequence<field_count<Rec>()>{});
}

// ---------------------------------------------------------------------------------------
// Reading from text.

using json_pull::Kind;
using json_pull::Reader;

[[noreturn]] inline void type_error(Reader& r, Kind found, std::string_view expected) {
  r.fail(std::string("invalid type: ") + json_pull::kind_name(found) + ", expected " +
         std::string(expected));
}

template <class Rec>
void read_record(Reader& r, Rec& out);

inline void read_value(Reader& r, std::string& out) {
  const Kind k = r.peek();
  if (k != Kind::kString) type_error(r, k, "a string");
  r.read_string(out);
}

inline void read_value(Reader& r, std::optional<std::string>& out) {
  const Kind k = r.peek();
  if (k == Kind::kNull) {
    r.read_null();
    out.reset();
    return;
  }
  if (k != Kind::kString) type_error(r, k, "a string");
  if (!out) out.emplace();
  r.read_string(*out);
}

inline void read_value(Reader& r, bool& out) {
  const Kind k = r.peek();
  if (k != Kind::kTrue && k != Kind::kFalse) type_error(r, k, "a boolean");
  out = r.read_bool();
}

inline void read_value(Reader& r, double& out) {
  const Kind k = r.peek();
  if (k != Kind::kNumber) type_error(r, k, "f64");
  out = r.read_double();
}

inline void read_value(Reader& r, std::uint32_t& out) {
  const Kind k = r.peek();
  if (k != Kind::kNumber) type_error(r, k, "u32");
  const std::size_t at = r.here();
  const std::string_view token = r.read_number_token();
  if (token.find_first_of(".eE") != std::string_view::npos) {
    r.fail_at("invalid type: floating point `" + std::string(token) + "`, expected u32", at);
  }
  std::uint64_t v = 0;
  const bool negative = token.front() == '-';
  const auto res = std::from_chars(token.data(), token.data() + token.size(), v);
  if (negative || res.ec != std::errc() || v > 0xFFFFFFFFull) {
    r.fail_at("invalid value: integer `" + std::string(token) + "`, expected u32", at);
  }
  out = static_cast<std::uint32_t>(v);
}

inline void read_value(Reader& r, std::optional<std::uint32_t>& out) {
  if (r.peek() == Kind::kNull) {
    r.read_null();
    out.reset();
    return;
  }
  std::uint32_t v = 0;
  read_value(r, v);
  out = v;
}

// `attachments`: never fails on content (see report::lenient_attachments).
void read_attachments(Reader& r, std::vector<Attachment>& out);
inline void read_value(Reader& r, std::vector<Attachment>& out) { read_attachments(r, out); }

// A report nested in another record (the run record) is read by the report module.
inline void read_value(Reader& r, Report& out) { read_report_value(r, out); }

template <class T>
void read_value(Reader& r, std::vector<T>& out) {
  const Kind k = r.peek();
  if (k != Kind::kArray) type_error(r, k, "a sequence");
  r.enter_array();
  out.clear();
  for (bool more = r.first_element(); more; more = r.next_element()) {
    out.emplace_back();
    if constexpr (std::is_same_v<T, std::string>) {
      read_value(r, out.back());
    } else {
      read_record(r, out.back());
    }
  }
}

template <class T>
void read_value(Reader& r, std::optional<std::vector<T>>& out) {
  if (r.peek() == Kind::kNull) {
    r.read_null();
    out.reset();
    return;
  }
  if (!out) out.emplace();
  read_value(r, *out);
}

template <class Rec, class = decltype(Schema<Rec>::fields)>
void read_value(Reader& r, Rec& out) {
  read_record(r, out);
}

inline std::string length_message(std::size_t n, std::string_view name, std::size_t want) {
  return "invalid length " + std::to_string(n) + ", expected struct " + std::string(name) +
         " with " + std::to_string(want) + " elements";
}

// Reads one record into `out`, which holds the record's defaults on entry.
template <class Rec>
void read_record(Reader& r, Rec& out) {
  using S = Schema<Rec>;
  constexpr std::size_t kCount = field_count<Rec>();
  const Kind k = r.peek();
  if (k == Kind::kObject) {
    r.enter_object();
    unsigned seen = 0;
    std::string_view key;
    for (bool more = r.first_key(key); more; more = r.next_key(key)) {
      const int f = index_of<Rec>(key);
      if (f < 0) {
        r.skip_value();
        continue;
      }
      const unsigned bit = 1u << f;
      if (seen & bit) r.fail("duplicate field `" + std::string(key) + "`");
      seen |= bit;
      with_field<Rec>(static_cast<std::size_t>(f),
                      [&](const auto& fd) { read_value(r, out.*(fd.member)); });
    }
    if ((seen & S::kRequired) != S::kRequired) {
      for (std::size_t f = 0; f < kCount; ++f) {
        if ((S::kRequired & (1u << f)) && !(seen & (1u << f))) {
          with_field<Rec>(f, [&](const auto& fd) {
            r.fail(std::string("missing field `") + fd.name + "`");
          });
        }
      }
    }
    return;
  }
  if (k == Kind::kArray) {
    r.enter_array();
    std::size_t n = 0;
    for (bool more = r.first_element(); more; more = r.next_element()) {
      if (n >= kCount) r.fail("invalid length, expected struct " + std::string(S::kName) +
                              " with at most " + std::to_string(kCount) + " elements");
      with_field<Rec>(n, [&](const auto& fd) { read_value(r, out.*(fd.member)); });
      ++n;
    }
    if (n < S::kMinArrayLength) r.fail(length_message(n, S::kName, S::kMinArrayLength));
    return;
  }
  type_error(r, k, std::string("struct ") + S::kName);
}

// ---------------------------------------------------------------------------------------
// Reading from a parsed value.

using common::Json;
using common::Status;
using record::Context;

template <class Rec>
common::Result<Rec> decode_record(const Json& v, const Context& cx, const std::string& path);

template <class T>
Status decode_into(const Json& v, T& out, const Context& cx, const std::string& path) {
  auto r = record::decode<T>(v, cx, path);
  if (!r.ok()) return std::move(r).error();
  out = std::move(r).value();
  return common::ok_status();
}

inline Status decode_value(const Json& v, std::string& out, const Context& cx,
                           const std::string& path) {
  return decode_into(v, out, cx, path);
}
inline Status decode_value(const Json& v, std::optional<std::string>& out, const Context& cx,
                           const std::string& path) {
  return decode_into(v, out, cx, path);
}
inline Status decode_value(const Json& v, bool& out, const Context& cx, const std::string& path) {
  return decode_into(v, out, cx, path);
}
inline Status decode_value(const Json& v, double& out, const Context& cx,
                           const std::string& path) {
  return decode_into(v, out, cx, path);
}
inline Status decode_value(const Json& v, std::uint32_t& out, const Context& cx,
                           const std::string& path) {
  return decode_into(v, out, cx, path);
}
inline Status decode_value(const Json& v, std::optional<std::uint32_t>& out, const Context& cx,
                           const std::string& path) {
  return decode_into(v, out, cx, path);
}
inline Status decode_value(const Json& v, std::vector<Attachment>& out, const Context&,
                           const std::string&) {
  out = lenient_attachments(v);
  return common::ok_status();
}

inline Status decode_value(const Json& v, Report& out, const Context& cx,
                           const std::string& path) {
  return decode_into(v, out, cx, path);
}

template <class T>
Status decode_value(const Json& v, std::vector<T>& out, const Context& cx,
                    const std::string& path) {
  if (!v.is_array()) return record::invalid_type(v, "a sequence", cx, path);
  out.clear();
  out.reserve(v.size());
  std::size_t i = 0;
  for (const auto& item : v) {
    out.emplace_back();
    auto s = [&]() -> Status {
      const std::string child = json_read::child_path(path, i++);
      if constexpr (std::is_same_v<T, std::string>) {
        return decode_value(item, out.back(), cx, child);
      } else {
        auto r = decode_record<T>(item, cx, child);
        if (!r.ok()) return std::move(r).error();
        out.back() = std::move(r).value();
        return common::ok_status();
      }
    }();
    if (!s.ok()) return s;
  }
  return common::ok_status();
}

template <class T>
Status decode_value(const Json& v, std::optional<std::vector<T>>& out, const Context& cx,
                    const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return common::ok_status();
  }
  out.emplace();
  return decode_value(v, *out, cx, path);
}

template <class Rec, class = decltype(Schema<Rec>::fields)>
Status decode_value(const Json& v, Rec& out, const Context& cx, const std::string& path) {
  auto r = decode_record<Rec>(v, cx, path);
  if (!r.ok()) return std::move(r).error();
  out = std::move(r).value();
  return common::ok_status();
}

template <class Rec>
common::Result<Rec> decode_record(const Json& v, const Context& cx, const std::string& path) {
  using S = Schema<Rec>;
  constexpr std::size_t kCount = field_count<Rec>();
  Rec out;
  Status status;
  if (v.is_array()) {
    if (v.size() > kCount || v.size() < S::kMinArrayLength) {
      return record::custom(length_message(v.size(), S::kName, S::kMinArrayLength > v.size()
                                                                   ? S::kMinArrayLength
                                                                   : kCount),
                            cx, path);
    }
    for (std::size_t f = 0; f < v.size() && status.ok(); ++f) {
      with_field<Rec>(f, [&](const auto& fd) {
        status = decode_value(v[f], out.*(fd.member), cx, json_read::child_path(path, f));
      });
    }
    if (!status.ok()) return std::move(status).error();
    return out;
  }
  auto obj = record::Object::open(v, std::string("struct ") + S::kName, cx, path);
  if (!obj.ok()) return std::move(obj).error();
  for (std::size_t f = 0; f < kCount && status.ok(); ++f) {
    with_field<Rec>(f, [&](const auto& fd) {
      if (auto once = obj->check_once(fd.name); !once.ok()) {
        status = std::move(once);
        return;
      }
      const Json* member = obj->find(fd.name);
      if (member == nullptr) {
        if (S::kRequired & (1u << f)) status = record::missing_field(fd.name, cx, path);
        return;
      }
      status = decode_value(*member, out.*(fd.member), cx, obj->child(fd.name));
    });
  }
  if (!status.ok()) return std::move(status).error();
  return out;
}

}  // namespace report::schema
