// Records declared as one table of fields, and the reader and writer that walk the table.
//
// A record's JSON form is declared once, in its own source file (at namespace scope
// outside any namespace), by one of four declarations; in the fields `R` names the
// record:
//
//   OMBRIX_FIELDS(config::GitCredential, std::make_tuple(field("username", &R::username, kRequired),
//                                                        field("secret", &R::secret, kRequired)));
//
//   namespace config {
//   common::Json to_json(const GitCredential& c) { return common::write_fields(c); }
//   }
//
// OMBRIX_FIELDS is a record that is read and written: it takes its unqualified name for
// its errors ("expected struct GitCredential") and instantiates its reader, and its header
// declares the to_json and, after its namespace, the reader:
// `OMBRIX_TABLE_RECORD(config::GitCredential);`. OMBRIX_WRITTEN_FIELDS is a record that is
// only written (no name, no reader); OMBRIX_SETTINGS_FIELDS one read in the positional
// form of the settings documents (kLengthByRequiredField below); OMBRIX_ARRAY_FIELDS one
// that may also be given as an array of at least so many values (kMinArrayLength below):
// `OMBRIX_ARRAY_FIELDS(report::Suite, 4, std::make_tuple(...))`. A table that gives more
// than its fields (when_absent), or one read only by the run documents' own reader
// (report/record_schema.h), specialises common::Table itself, as the macros do, and
// instantiates `template struct common::TableReader<Rec>;` when it is read.
//
// A field is its key, the member, its flags and, where the member's type alone does not
// say how the value is read and written, a codec: a small struct with overloads of
// read_value and write_value beside it (OpaqueObject below), found by the walkers through
// the codec's type; ByType otherwise. A table may also give
//   - kMinArrayLength: the record may be given positionally, as an array of at most one
//     value per field in declaration order and at least this many;
//   - kLengthByRequiredField (with kMinArrayLength): a short array fails only where it
//     leaves out a kRequired field, named by its position; a table takes this rule, the
//     one of the settings documents, by deriving from LengthByRequiredField;
//   - `static Rec when_absent()`: what absent keys read as, where that is not `Rec{}`.
//
// Reading (read_fields) keeps the rules of record.h: an object with exact keys, unknown
// keys skipped, a known key given twice refused when the context carries the document's
// duplicates, an absent key keeping the value when_absent() (or Rec{}) has, null accepted
// only by optional members. The first field in declaration order whose value fails names
// the error; a missing kRequired key is reported only when no value failed, the first
// in declaration order.
//
// Writing (write_fields) gives the keys in declaration order; none is written as null
// unless the field is kOmitEmpty (left out when none, false, or an empty text, list or
// map); kReadOnly fields are read and never written. A record written only inside another
// needs no to_json of its own: its field takes the ByTable codec. A record that inherits
// another and writes its keys flat splices the base's fields into its own table
// (std::tuple_cat); write_field_list writes a record through such a list of fields.
//
// Include this header only in the source file that holds a table: the walkers are
// templates instantiated there, so the files that merely use a record stay light.
#pragma once

#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/json_read.h"
#include "common/record.h"

namespace common {

enum FieldFlags : unsigned {
  kRequired = 1u << 0,   // reading: the key must be present
  kOmitEmpty = 1u << 1,  // writing: left out when none, false or empty
  kReadOnly = 1u << 2,   // writing: never written
};

// The codec of most fields: the member's type decides (Decoder<T> to read, encode to write).
struct ByType {};

// An object of another module carried through whole in a std::optional<Json>: absent or
// null is none; any other value must be an object ("expected struct <name>").
struct OpaqueObject {
  std::string_view name;
};

template <class Rec, class T, class Codec = ByType>
struct Field {
  std::string_view key;
  T Rec::*member;
  unsigned flags;
  Codec codec;
};

template <class Rec, class T, class Codec = ByType>
constexpr Field<Rec, T, Codec> field(std::string_view key, T Rec::*member, unsigned flags = 0, Codec codec = {}) {
  return Field<Rec, T, Codec>{key, member, flags, codec};
}

template <class Rec>
struct Table;

// The positional form of the settings documents: an array of any length up to one value
// per field, a short one failing only where it leaves out a kRequired field.
struct LengthByRequiredField {
  static constexpr std::size_t kMinArrayLength = 0;
  static constexpr bool kLengthByRequiredField = true;
};

// The positional form of the other records read as arrays: at least N values, the
// shorter ones failing on their length.
template <std::size_t N>
struct MinArrayLength {
  static constexpr std::size_t kMinArrayLength = N;
};

template <class Rec>
inline constexpr std::size_t kFieldCount = std::tuple_size_v<std::decay_t<decltype(Table<Rec>::fields)>>;

template <class Rec, class Fn, std::size_t... I>
bool any_field_of(Fn& fn, std::index_sequence<I...>) {
  return (fn(std::get<I>(Table<Rec>::fields), std::integral_constant<std::size_t, I>{}) || ...);
}

// Calls fn(field, index) on the fields in declaration order until one call returns true;
// returns whether one did. The index is a std::integral_constant: taking it as `auto`
// makes fn one function per field, in which the key and member are constants (the
// one-pass text reader depends on that for its speed).
template <class Rec, class Fn>
bool any_field(Fn&& fn) {
  return any_field_of<Rec>(fn, std::make_index_sequence<kFieldCount<Rec>>{});
}

template <class Rec, class Fn>
void for_each_field(Fn&& fn) {
  any_field<Rec>([&](const auto& f, auto i) {
    fn(f, i);
    return false;
  });
}

// The index of the field with this key, or -1. Each key is compared as a constant, which
// the compiler does in place (a hot path of the one-pass text reader).
template <class Rec>
int field_index(std::string_view key) {
  int found = -1;
  any_field<Rec>([&](const auto&, auto i) {
    constexpr std::string_view name = std::get<decltype(i)::value>(Table<Rec>::fields).key;
    if (key.size() != name.size() || std::memcmp(key.data(), name.data(), name.size()) != 0) return false;
    found = static_cast<int>(i);
    return true;
  });
  return found;
}

template <class Rec>
Rec start_record() {
  if constexpr (requires { Table<Rec>::when_absent(); }) {
    return Table<Rec>::when_absent();
  } else {
    return Rec{};
  }
}

template <class T>
inline constexpr bool kIsOptional = false;
template <class T>
inline constexpr bool kIsOptional<std::optional<T>> = true;
template <class T>
inline constexpr bool kIsList = false;
template <class T, class A>
inline constexpr bool kIsList<std::vector<T, A>> = true;
// std::string, or a string of another allocator.
template <class T>
inline constexpr bool kIsText = false;
template <class A>
inline constexpr bool kIsText<std::basic_string<char, std::char_traits<char>, A>> = true;
template <class T>
inline constexpr bool kIsMap = false;
template <class T>
inline constexpr bool kIsMap<std::map<std::string, T>> = true;

// None, false, or an empty text (a word's too), list or map; never a number.
template <class T>
bool is_empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (kIsOptional<T>) {
    return !v.has_value();
  } else if constexpr (kIsText<T> || kIsList<T> || kIsMap<T>) {
    return v.empty();
  } else if constexpr (kIsWord<T>) {
    return v.text().empty();
  } else {
    return false;
  }
}

template <class F, class T>
bool is_written(const F& f, const T& value) {
  if (f.flags & kReadOnly) return false;
  return !(f.flags & kOmitEmpty) || !is_empty(value);
}

// A value as JSON: texts, booleans and numbers as they are (an integer keeps its
// signedness), enums by their Choices name, words by their text, none as null, lists as arrays, maps as
// objects in key order, records through their own to_json.
template <class T>
Json encode(const T& v) {
  if constexpr (std::is_same_v<T, Json>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else if constexpr (kIsText<T>) {
    return Json(std::string(v));
  } else if constexpr (std::is_enum_v<T>) {
    return Json(std::string(choice_name(v)));
  } else if constexpr (kIsWord<T>) {
    return Json(v.text());
  } else if constexpr (kIsOptional<T>) {
    return v ? encode(*v) : Json(nullptr);
  } else if constexpr (kIsList<T>) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(encode(item));
    return out;
  } else if constexpr (kIsMap<T>) {
    Json out = Json::object();
    for (const auto& [key, item] : v) out[key] = encode(item);
    return out;
  } else {
    return to_json(v);  // found beside the record's type
  }
}

// ---- codecs over parsed values ----

template <class T>
common::Status read_value(const ByType&, const Json& v, T& out, const Context& cx, const std::string& path) {
  auto r = decode<T>(v, cx, path);
  if (!r.ok()) return std::move(r).error();
  out = std::move(r).value();
  return common::ok_status();
}

template <class T>
Json write_value(const ByType&, const T& v) {
  return encode(v);
}

inline common::Status read_value(const OpaqueObject& codec, const Json& v, std::optional<Json>& out, const Context& cx,
                                 const std::string& path) {
  if (v.is_null()) {
    out.reset();
    return common::ok_status();
  }
  if (!v.is_object()) return invalid_type(v, "struct " + std::string(codec.name), cx, path);
  out = v;
  return common::ok_status();
}

inline Json write_value(const OpaqueObject&, const std::optional<Json>& v) { return encode(v); }

template <class Rec>
Json write_fields(const Rec& rec);

// A record written only inside another, through its own table (it needs no to_json of its
// own); also a list of such records, and an optional one (none as null). Written only.
struct ByTable {};

template <class T>
Json write_value(const ByTable& codec, const T& v) {
  if constexpr (kIsOptional<T>) {
    return v ? write_value(codec, *v) : Json(nullptr);
  } else if constexpr (kIsList<T>) {
    Json out = Json::array();
    for (const auto& item : v) out.push_back(write_fields(item));
    return out;
  } else {
    return write_fields(v);
  }
}

// "invalid length <n>, expected struct <name> with <want> elements"
inline std::string length_text(std::size_t n, std::string_view name, std::size_t want) {
  return "invalid length " + std::to_string(n) + ", expected struct " + std::string(name) + " with " +
         std::to_string(want) + " elements";
}

// ---- the walkers ----

template <class Rec>
Result<Rec> read_positional(const Json& v, const Context& cx, const std::string& path) {
  constexpr std::size_t kMin = Table<Rec>::kMinArrayLength;
  constexpr std::size_t kCount = kFieldCount<Rec>;
  if constexpr (requires { Table<Rec>::kLengthByRequiredField; }) {
    // This form names, for a short array, the position of the first required field it
    // leaves out, and for a long one only that fewer elements are expected.
    if (v.size() > kCount) {
      return custom("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array", cx, path);
    }
    std::optional<std::size_t> left_out;
    for_each_field<Rec>([&](const auto& f, auto i) {
      if ((f.flags & kRequired) && i >= v.size() && !left_out) left_out = i;
    });
    if (left_out) return custom(length_text(*left_out, Table<Rec>::kName, kCount), cx, path);
  } else if (v.size() > kCount || v.size() < kMin) {
    return custom(length_text(v.size(), Table<Rec>::kName, v.size() < kMin ? kMin : kCount), cx, path);
  }
  Rec out = start_record<Rec>();
  common::Status failed;
  any_field<Rec>([&](const auto& f, auto i) {
    if (i >= v.size()) return true;
    failed = read_value(f.codec, v[i], out.*f.member, cx, common::child_path(path, i));
    return !failed.ok();
  });
  if (!failed.ok()) return std::move(failed).error();
  return out;
}

template <class Rec>
Result<Rec> read_fields(const Json& v, const Context& cx, const std::string& path) {
  if constexpr (requires { Table<Rec>::kMinArrayLength; }) {
    if (v.is_array()) return read_positional<Rec>(v, cx, path);
  }
  auto obj = Object::open(v, Table<Rec>::kName, cx, path);
  if (!obj.ok()) return std::move(obj).error();
  Rec out = start_record<Rec>();
  common::Status failed;
  std::optional<Error> missing;
  any_field<Rec>([&](const auto& f, auto) {
    failed = obj->check_once(f.key);
    if (!failed.ok()) return true;
    const Json* member = obj->find(f.key);
    if (member == nullptr) {
      if ((f.flags & kRequired) && !missing) missing = missing_field(f.key, cx, path);
      return false;
    }
    failed = read_value(f.codec, *member, out.*f.member, cx, obj->child(f.key));
    return !failed.ok();
  });
  if (!failed.ok()) return std::move(failed).error();
  if (missing) return std::move(*missing);
  return out;
}

// A record through a list of fields other than its own table: a form that adds keys to
// those of the record's table (std::tuple_cat of the table's fields and its own), or one
// part's keys written flat among a record's (a base record's table spliced into the
// table of the record that inherits it; a field of a base applies to the derived record).
template <class Rec, class Fields>
Json write_field_list(const Rec& rec, const Fields& fields) {
  Json out = Json::object();
  std::apply(
      [&](const auto&... f) {
        const auto put = [&](const auto& one) {
          const auto& value = rec.*one.member;
          if (is_written(one, value)) out[std::string(one.key)] = write_value(one.codec, value);
        };
        (put(f), ...);
      },
      fields);
  return out;
}

template <class Rec>
Json write_fields(const Rec& rec) {
  return write_field_list(rec, Table<Rec>::fields);
}

template <class Rec>
Result<Rec> TableReader<Rec>::decode(const Json& v, const Context& cx, const std::string& path) {
  return read_fields<Rec>(v, cx, path);
}

// The unqualified name of a record ("config::GitCredential" -> "GitCredential").
constexpr std::string_view unqualified_name(std::string_view name) {
  const std::size_t at = name.rfind("::");
  return at == std::string_view::npos ? name : name.substr(at + 2);
}

}  // namespace common

// The four table declarations of the header comment; after the record (and the least
// length of its array form) comes the tuple of its fields.
#define OMBRIX_WRITTEN_FIELDS(Rec, ...)         \
  template <>                                   \
  struct common::Table<Rec> {                   \
    using R = Rec;                              \
    static constexpr auto fields = __VA_ARGS__; \
  }
#define OMBRIX_READ_TABLE_(Rec, Base, ...)                                    \
  template <>                                                                 \
  struct common::Table<Rec> Base {                                            \
    using R = Rec;                                                            \
    static constexpr std::string_view kName = common::unqualified_name(#Rec); \
    static constexpr auto fields = __VA_ARGS__;                               \
  };                                                                          \
  template struct common::TableReader<Rec>
#define OMBRIX_FIELDS(Rec, ...) OMBRIX_READ_TABLE_(Rec, , __VA_ARGS__)
#define OMBRIX_SETTINGS_FIELDS(Rec, ...) OMBRIX_READ_TABLE_(Rec, : common::LengthByRequiredField, __VA_ARGS__)
#define OMBRIX_ARRAY_FIELDS(Rec, MinLength, ...) \
  OMBRIX_READ_TABLE_(Rec, : common::MinArrayLength<MinLength>, __VA_ARGS__)
