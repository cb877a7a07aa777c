// The JSON shape of a record, taken from its field table, for the generator of the web UI's
// TypeScript types (tools/tsgen). Nothing in the server reads a shape.
//
// A record whose form the UI uses declares it beside its table, once:
//
//   OMBRIX_TS_ANSWER(dashboard::Health, Health);   // as the server writes it
//   OMBRIX_TS_BODY(launcher::CreateProjectRequest, CreateProjectRequest);  // as it reads it
//
// which defines `common::RecordShape ombrix_ts_shape_Health()` for the generator to call; the
// second argument is the TypeScript name. A type whose JSON form no table gives (a hand-made
// to_json) but which a table's field holds is named for the generator with
// OMBRIX_TS_HANDWRITTEN(config::GitAuth, GitAuth): the UI writes that type by hand.
//
// An answer's field is optional when kOmitEmpty (and then never null) or kReadOnly (read
// from the body of a page that sends the record back, never written), and `T | null` where
// its member is optional; a body's field is optional unless kRequired, and `T | null` where
// its member is optional. A text, a settings word and a number are `string`, `string` and
// `number`; an enum is the union of its names; a field holding another record names it,
// and the generator fails when that record declares no TypeScript name.
//
// A field whose codec is neither ByType, ByTable nor OpaqueObject is described by an
// overload of
//   common::TypeShape shape_value(const Codec&, common::ShapeTag<T>, common::ShapeMode);
// found beside the codec, as its read_value and write_value are.
//
// Like record_table.h, included only by the source files that hold tables (and by the
// generator): the shape functions are instantiated there.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "common/record.h"
#include "common/record_table.h"

namespace common {

enum class ShapeMode { kAnswer, kBody };

struct FieldShape;

struct TypeShape {
  enum class Kind { kString, kBoolean, kNumber, kUnknown, kObject, kChoice, kList, kMap, kNullable, kRecord, kFields };
  Kind kind = Kind::kUnknown;
  std::vector<std::string> names;  // kChoice: the literal texts; kRecord: the C++ type's typeid name
  std::vector<TypeShape> items;    // kList, kMap, kNullable: the one item type
  std::vector<FieldShape> fields;  // kFields: an object written in place
};

struct FieldShape {
  std::string key;
  bool optional = false;  // the key may be absent
  TypeShape type;
};

struct RecordShape {
  std::string ts_name;
  std::string type_id;  // typeid(Rec).name(), which a field of another record refers to
  ShapeMode mode = ShapeMode::kAnswer;
  bool handwritten = false;  // no fields: the UI declares the type itself
  std::vector<FieldShape> fields;
};

template <class T>
struct ShapeTag {};

inline TypeShape shape_of(TypeShape::Kind kind) { return TypeShape{kind, {}, {}, {}}; }
inline TypeShape shape_around(TypeShape::Kind kind, TypeShape item) {
  TypeShape out = shape_of(kind);
  out.items.push_back(std::move(item));
  return out;
}

template <class T>
TypeShape type_shape() {
  using K = TypeShape::Kind;
  if constexpr (kIsText<T> || kIsWord<T>) {
    return shape_of(K::kString);
  } else if constexpr (std::is_same_v<T, bool>) {
    return shape_of(K::kBoolean);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return shape_of(K::kNumber);
  } else if constexpr (std::is_same_v<T, Json>) {
    return shape_of(K::kUnknown);
  } else if constexpr (std::is_enum_v<T>) {
    TypeShape out = shape_of(K::kChoice);
    for (const auto& [value, name] : Choices<T>::kNames) out.names.emplace_back(name);
    return out;
  } else if constexpr (kIsOptional<T>) {
    return shape_around(K::kNullable, type_shape<typename T::value_type>());
  } else if constexpr (kIsList<T>) {
    return shape_around(K::kList, type_shape<typename T::value_type>());
  } else if constexpr (kIsMap<T>) {
    return shape_around(K::kMap, type_shape<typename T::mapped_type>());
  } else {
    TypeShape out = shape_of(K::kRecord);
    out.names.emplace_back(typeid(T).name());
    return out;
  }
}

template <class T>
TypeShape shape_value(const ByType&, ShapeTag<T>, ShapeMode) {
  return type_shape<T>();
}

template <class T>
TypeShape shape_value(const ByTable&, ShapeTag<T>, ShapeMode) {
  return type_shape<T>();
}

inline TypeShape shape_value(const OpaqueObject&, ShapeTag<std::optional<Json>>, ShapeMode) {
  return shape_around(TypeShape::Kind::kNullable, shape_of(TypeShape::Kind::kObject));
}

template <class M>
struct MemberOf;
template <class Rec, class T>
struct MemberOf<T Rec::*> {
  using type = T;
};

// The fields of a table (or of any tuple of fields) as the mode sees them.
template <class Fields>
std::vector<FieldShape> field_shapes(const Fields& fields, ShapeMode mode) {
  std::vector<FieldShape> out;
  std::apply(
      [&](const auto&... f) {
        const auto put = [&](const auto& one) {
          using T = typename MemberOf<std::decay_t<decltype(one.member)>>::type;
          const bool absent =
              mode == ShapeMode::kAnswer ? (one.flags & (kOmitEmpty | kReadOnly)) != 0 : (one.flags & kRequired) == 0;
          FieldShape field{std::string(one.key), absent, shape_value(one.codec, ShapeTag<T>{}, mode)};
          // A none the writer leaves out is never written as null.
          if (mode == ShapeMode::kAnswer && (one.flags & kOmitEmpty) && field.type.kind == TypeShape::Kind::kNullable) {
            field.type = field.type.items[0];
          }
          out.push_back(std::move(field));
        };
        (put(f), ...);
      },
      fields);
  return out;
}

template <class Rec>
RecordShape record_shape(std::string ts_name, ShapeMode mode) {
  return RecordShape{std::move(ts_name), typeid(Rec).name(), mode, false, field_shapes(Table<Rec>::fields, mode)};
}

template <class Rec>
RecordShape handwritten_shape(std::string ts_name) {
  return RecordShape{std::move(ts_name), typeid(Rec).name(), ShapeMode::kAnswer, true, {}};
}

}  // namespace common

#define OMBRIX_TS_SHAPE_(Rec, Name, How)                       \
  common::RecordShape ombrix_ts_shape_##Name();                \
  common::RecordShape ombrix_ts_shape_##Name() { return How; } \
  static_assert(true)
#define OMBRIX_TS_ANSWER(Rec, Name) \
  OMBRIX_TS_SHAPE_(Rec, Name, common::record_shape<Rec>(#Name, common::ShapeMode::kAnswer))
#define OMBRIX_TS_BODY(Rec, Name) \
  OMBRIX_TS_SHAPE_(Rec, Name, common::record_shape<Rec>(#Name, common::ShapeMode::kBody))
#define OMBRIX_TS_HANDWRITTEN(Rec, Name) OMBRIX_TS_SHAPE_(Rec, Name, common::handwritten_shape<Rec>(#Name))
