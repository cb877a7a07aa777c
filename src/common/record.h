// Strict readers that map JSON values onto the program's records.
//
// The rules every record shares: keys match exactly; keys a record does not know are
// skipped; an absent key takes the record's default; null means "none" only where the
// record has an optional value; a value of the wrong JSON type, an out-of-range number,
// an unknown choice name or a missing required key fails the whole read with no partial
// result. The texts follow one pattern: "missing field `x`", "duplicate field `x`",
// "unknown variant `x`, expected `a` or `b`", "invalid type: integer `5`, expected a
// string", "invalid value: integer `70000`, expected u16".
//
// Two namings: request bodies name the value found (the caller asked for it, and the
// fixed reply texts carry it); settings files never do, since their messages are printed
// and a value may be a secret; there the kind found and the JSON pointer of the field
// are given instead ("invalid type: string, expected u16 at /projects/0/port",
// "unknown variant, expected `files` or `sqlite` at /storage").
//
// A record gets a reader by specialising common::Decoder<T> with
//   static common::Result<T> decode(const common::Json&, const common::Context&,
//                                   const std::string& path);
// usually from its field table (record_table.h, declared with OMBRIX_TABLE_RECORD), or
// built by hand with common::Object. An enum gets one from its names (common::Choices).
// Pure and thread-safe.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/json_read.h"

namespace common {

using common::Error;
using common::Json;
using common::Result;

enum class Naming { kShowValues, kHideValues };

struct Context {
  Naming naming = Naming::kShowValues;
  // Set when the value was read straight from text: known keys given twice are refused.
  const common::Duplicates* duplicates = nullptr;
};

// How a value is named in messages: null, boolean `true`, integer `5`,
// floating point `80.5`, string "text", sequence, map.
std::string describe(const Json& v);
// The same without the value itself: null, boolean, integer, floating point, string,
// sequence, map.
std::string describe_kind(const Json& v);

Error invalid_type(const Json& found, std::string_view expected, const Context& cx, const std::string& path);
Error invalid_value(const Json& found, std::string_view expected, const Context& cx, const std::string& path);
Error missing_field(std::string_view key, const Context& cx, const std::string& path);
Error duplicate_field(std::string_view key, const Context& cx, const std::string& path);
// `expected` lists the names: `a`; `a` or `b`; one of `a`, `b`, `c`.
Error unknown_variant(std::string_view given, const std::vector<std::string_view>& expected, const Context& cx,
                      const std::string& path);
// Any other refusal of a field, with the same position rule.
Error custom(std::string message, const Context& cx, const std::string& path);

template <class T, class Enable = void>
struct Decoder;

template <class T>
Result<T> decode(const Json& v, const Context& cx = {}, const std::string& path = "") {
  return Decoder<T>::decode(v, cx, path);
}

// Parses text strictly (known keys given twice refused) and decodes it.
template <class T>
Result<T> decode_text(std::string_view text, Naming naming = Naming::kShowValues) {
  auto doc = common::parse_document(text);
  if (!doc.ok()) return std::move(doc).error();
  Context cx;
  cx.naming = naming;
  cx.duplicates = &doc->duplicates;
  return decode<T>(doc->value, cx, "");
}

// A view of one JSON object being read as a record.
class Object {
 public:
  // Fails with "invalid type: <found>, expected struct <name>" when v is not an object.
  static Result<Object> open(const Json& v, std::string_view struct_name, const Context& cx, const std::string& path);

  // The member, or nullptr when absent.
  const Json* find(std::string_view key) const;
  // Fails when the key was given twice in the source text.
  common::Status check_once(std::string_view key) const;

  template <class T>
  Result<T> required(std::string_view key) const {
    if (auto s = check_once(key); !s.ok()) return std::move(s).error();
    const Json* v = find(key);
    if (v == nullptr) return missing_field(key, cx_, path_);
    return decode<T>(*v, cx_, child(key));
  }

  // Absent: the fallback. Present (null included): read as T.
  template <class T>
  Result<T> or_default(std::string_view key, T fallback) const {
    if (auto s = check_once(key); !s.ok()) return std::move(s).error();
    const Json* v = find(key);
    if (v == nullptr) return fallback;
    return decode<T>(*v, cx_, child(key));
  }

  // Absent or null: nothing.
  template <class T>
  Result<std::optional<T>> optional(std::string_view key) const {
    if (auto s = check_once(key); !s.ok()) return std::move(s).error();
    const Json* v = find(key);
    if (v == nullptr || v->is_null()) return std::optional<T>();
    auto r = decode<T>(*v, cx_, child(key));
    if (!r.ok()) return std::move(r).error();
    return std::optional<T>(std::move(r).value());
  }

  const Json& json() const { return *v_; }
  const Context& context() const { return cx_; }
  const std::string& path() const { return path_; }
  std::string child(std::string_view key) const { return common::child_path(path_, key); }

 private:
  Object(const Json& v, const Context& cx, std::string path) : v_(&v), cx_(cx), path_(std::move(path)) {}
  const Json* v_;
  Context cx_;
  std::string path_;
};

// The reader of a record declared by a field table; its decode is defined in
// record_table.h and instantiated in the record's own source file, beside the table.
template <class Rec>
struct TableReader {
  static Result<Rec> decode(const Json& v, const Context& cx, const std::string& path);
};

// In a record's header (at namespace scope outside any namespace): Decoder<Rec> is the
// table reader, which other files call without seeing the table.
#define OMBRIX_TABLE_RECORD(Rec)                             \
  template <>                                                \
  struct common::Decoder<Rec> : common::TableReader<Rec> {}; \
  extern template struct common::TableReader<Rec>

// The JSON names of an enum's values, specialised beside the enum:
//   template <> struct common::Choices<E> {
//     static constexpr std::string_view kType = "E";  // "expected enum E"
//     static constexpr std::pair<E, std::string_view> kNames[] = {{E::kA, "a"}, ...};
//   };
// Messages list the names in this order. An enum read as a Word (below) also names
// the value of every other text: `static constexpr E kUnknown = E::kOther;`.
template <class E>
struct Choices;

// The name of an enum value; the first name for a value the list lacks.
template <class E>
std::string_view choice_name(E value) {
  for (const auto& [v, name] : Choices<E>::kNames) {
    if (v == value) return name;
  }
  return Choices<E>::kNames[0].second;
}

// A settings word the code branches on: the enum value its text names, and the text
// itself. A name of Choices<E> gives its value; any other text (the empty one, a
// different case, a trailing space) gives Choices<E>::kUnknown and is kept, so a file
// read and written again keeps its bytes. Code compares the value (`word == E::kA`; a
// text does not compare, so a misspelt name fails to build); answers and messages show
// text(). Read from a JSON string only ("expected a string"), written as its text.
template <class E>
class Word {
 public:
  // The value's name (the empty text for kUnknown).
  Word(E value) : value_(value) {
    for (const auto& [v, name] : Choices<E>::kNames) {
      if (v == value) {
        text_ = name;
        return;
      }
    }
  }
  explicit Word(std::string text) : value_(Choices<E>::kUnknown), text_(std::move(text)) {
    for (const auto& [v, name] : Choices<E>::kNames) {
      if (text_ == name) {
        value_ = v;
        return;
      }
    }
  }

  E value() const { return value_; }
  const std::string& text() const { return text_; }

  friend bool operator==(const Word& w, E value) { return w.value_ == value; }
  bool operator==(const Word& other) const { return text_ == other.text_; }

 private:
  E value_;           // the value text_ names; kUnknown for any text not in Choices<E>
  std::string text_;  // exactly as read or as the value's name
};

template <class T>
inline constexpr bool kIsWord = false;
template <class E>
inline constexpr bool kIsWord<Word<E>> = true;

// ---- decoders of the plain types ----

template <>
struct Decoder<std::string> {
  static Result<std::string> decode(const Json& v, const Context& cx, const std::string& path) {
    if (!v.is_string()) return invalid_type(v, "a string", cx, path);
    return v.get<std::string>();
  }
};

template <>
struct Decoder<bool> {
  static Result<bool> decode(const Json& v, const Context& cx, const std::string& path) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean", cx, path);
    return v.get<bool>();
  }
};

template <class T>
struct IntName;
template <>
struct IntName<std::uint8_t> {
  static constexpr const char* name = "u8";
};
template <>
struct IntName<std::uint16_t> {
  static constexpr const char* name = "u16";
};
template <>
struct IntName<std::uint32_t> {
  static constexpr const char* name = "u32";
};
template <>
struct IntName<std::uint64_t> {
  static constexpr const char* name = "u64";
};
template <>
struct IntName<std::int32_t> {
  static constexpr const char* name = "i32";
};
template <>
struct IntName<std::int64_t> {
  static constexpr const char* name = "i64";
};

template <class T>
struct Decoder<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static Result<T> decode(const Json& v, const Context& cx, const std::string& path) {
    const char* name = IntName<T>::name;
    if (v.is_number_unsigned()) {
      const auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return invalid_value(v, name, cx, path);
      return static_cast<T>(u);
    }
    if (v.is_number_integer()) {
      const auto i = v.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (i < 0 || static_cast<std::uint64_t>(i) > std::numeric_limits<T>::max())
          return invalid_value(v, name, cx, path);
      } else {
        if (i < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            i > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return invalid_value(v, name, cx, path);
      }
      return static_cast<T>(i);
    }
    return invalid_type(v, name, cx, path);
  }
};

template <>
struct Decoder<double> {
  static Result<double> decode(const Json& v, const Context& cx, const std::string& path) {
    if (!v.is_number()) return invalid_type(v, "f64", cx, path);
    return v.get<double>();
  }
};

// One of the names of Choices<E>, matched exactly.
template <class E>
struct Decoder<E, std::enable_if_t<std::is_enum_v<E>>> {
  static Result<E> decode(const Json& v, const Context& cx, const std::string& path) {
    if (!v.is_string()) return invalid_type(v, "enum " + std::string(Choices<E>::kType), cx, path);
    const auto& given = v.get_ref<const std::string&>();
    std::vector<std::string_view> names;
    for (const auto& [value, name] : Choices<E>::kNames) {
      if (given == name) return value;
      names.push_back(name);
    }
    return unknown_variant(given, names, cx, path);
  }
};

template <class E>
struct Decoder<Word<E>> {
  static Result<Word<E>> decode(const Json& v, const Context& cx, const std::string& path) {
    if (!v.is_string()) return invalid_type(v, "a string", cx, path);
    return Word<E>(v.get<std::string>());
  }
};

// Any JSON value, kept as it is (records of other modules carried through unchanged).
template <>
struct Decoder<Json> {
  static Result<Json> decode(const Json& v, const Context&, const std::string&) { return v; }
};

template <class T>
struct Decoder<std::optional<T>> {
  static Result<std::optional<T>> decode(const Json& v, const Context& cx, const std::string& path) {
    if (v.is_null()) return std::optional<T>();
    auto r = common::decode<T>(v, cx, path);
    if (!r.ok()) return std::move(r).error();
    return std::optional<T>(std::move(r).value());
  }
};

// A string of another allocator, read as std::string is.
template <class A>
struct Decoder<std::basic_string<char, std::char_traits<char>, A>> {
  using S = std::basic_string<char, std::char_traits<char>, A>;
  static Result<S> decode(const Json& v, const Context& cx, const std::string& path) {
    if (!v.is_string()) return invalid_type(v, "a string", cx, path);
    return S(v.get_ref<const std::string&>());
  }
};

template <class T, class A>
struct Decoder<std::vector<T, A>> {
  static Result<std::vector<T, A>> decode(const Json& v, const Context& cx, const std::string& path) {
    if (!v.is_array()) return invalid_type(v, "a sequence", cx, path);
    std::vector<T, A> out;
    out.reserve(v.size());
    std::size_t i = 0;
    for (const auto& item : v) {
      auto r = common::decode<T>(item, cx, common::child_path(path, i++));
      if (!r.ok()) return std::move(r).error();
      out.push_back(std::move(r).value());
    }
    return out;
  }
};

// A JSON object read as a map from key to value (entry order is not kept).
template <class T>
struct Decoder<std::map<std::string, T>> {
  static Result<std::map<std::string, T>> decode(const Json& v, const Context& cx, const std::string& path) {
    if (!v.is_object()) return invalid_type(v, "a map", cx, path);
    std::map<std::string, T> out;
    for (auto it = v.begin(); it != v.end(); ++it) {
      auto r = common::decode<T>(it.value(), cx, common::child_path(path, it.key()));
      if (!r.ok()) return std::move(r).error();
      out.insert_or_assign(it.key(), std::move(r).value());
    }
    return out;
  }
};

}  // namespace common
