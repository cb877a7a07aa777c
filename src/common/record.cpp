/*
 * Builds the error texts for JSON that does not fit a record, and the checked object view that
 * record readers look their keys up in. The naming in the context steers the texts: found picks
 * between the value and its bare kind, and at adds the position only when values are hidden.
 */
#include "common/record.h"

#include "common/json_write.h"

namespace common {
namespace {

// The root has an empty path, so an error there gets no suffix even when values are hidden.
std::string at(const Context& cx, const std::string& path) {
  if (cx.naming == Naming::kShowValues || path.empty()) return "";
  return " at " + path;
}

}  // namespace

std::string describe(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return v.get<bool>() ? "boolean `true`" : "boolean `false`";
  // Must come before the is_number_integer test, which also holds for unsigned numbers:
  // 18446744073709551615 does not fit the int64_t read there.
  if (v.is_number_unsigned()) return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
  if (v.is_number_integer()) return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
  if (v.is_number_float()) return "floating point `" + common::number(v.get<double>()) + "`";
  if (v.is_string()) {
    std::string out = "string ";
    common::append_string(out, v.get_ref<const std::string&>());
    return out;
  }
  if (v.is_array()) return "sequence";
  return "map";
}

std::string describe_kind(const Json& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer()) return "integer";
  if (v.is_number_float()) return "floating point";
  if (v.is_string()) return "string";
  if (v.is_array()) return "sequence";
  return "map";
}

static std::string found(const Json& v, const Context& cx) {
  return cx.naming == Naming::kShowValues ? describe(v) : describe_kind(v);
}

Error invalid_type(const Json& v, std::string_view expected, const Context& cx, const std::string& path) {
  return Error("invalid type: " + found(v, cx) + ", expected " + std::string(expected) + at(cx, path));
}

Error invalid_value(const Json& v, std::string_view expected, const Context& cx, const std::string& path) {
  return Error("invalid value: " + found(v, cx) + ", expected " + std::string(expected) + at(cx, path));
}

Error missing_field(std::string_view key, const Context& cx, const std::string& path) {
  return Error("missing field `" + std::string(key) + "`" + at(cx, path));
}

Error duplicate_field(std::string_view key, const Context& cx, const std::string& path) {
  return Error("duplicate field `" + std::string(key) + "`" + at(cx, path));
}

Error unknown_variant(std::string_view given, const std::vector<std::string_view>& expected, const Context& cx,
                      const std::string& path) {
  std::string list;
  if (expected.size() == 1) {
    list = "`" + std::string(expected[0]) + "`";
  } else if (expected.size() == 2) {
    list = "`" + std::string(expected[0]) + "` or `" + std::string(expected[1]) + "`";
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      if (i) list += ", ";
      list += "`" + std::string(expected[i]) + "`";
    }
  }
  // A settings file's message is printed: the choice given is left out like any other value.
  const std::string shown = cx.naming == Naming::kShowValues ? " `" + std::string(given) + "`" : std::string();
  return Error("unknown variant" + shown + ", expected " + list + at(cx, path));
}

// The message is passed on as given under either naming, so a caller must itself keep the value
// out when cx hides values.
Error custom(std::string message, const Context& cx, const std::string& path) {
  return Error(std::move(message) + at(cx, path));
}

// The Object keeps a pointer to v, not a copy, so v must outlive it. The type check here is what
// lets find search without one.
Result<Object> Object::open(const Json& v, std::string_view struct_name, const Context& cx, const std::string& path) {
  if (!v.is_object()) return invalid_type(v, "struct " + std::string(struct_name), cx, path);
  return Object(v, cx, path);
}

// A key present with null gives a pointer to that null, not nullptr, which lets or_default and
// optional treat the two cases differently. The pointer leads into the viewed JSON and lives no
// longer than it.
const Json* Object::find(std::string_view key) const {
  const auto it = v_->find(key);
  return it == v_->end() ? nullptr : &*it;
}

common::Status Object::check_once(std::string_view key) const {
  // The parsed object holds one value per key, so a repeat shows only in the set recorded while
  // parsing. Entries pair the object's path with the key: a repeated "port" under /projects/0 does
  // not fail /projects/1. Without a set the check passes.
  if (cx_.duplicates != nullptr && !cx_.duplicates->empty() && cx_.duplicates->count({path_, std::string(key)}) != 0)
    return duplicate_field(key, cx_, path_);
  return common::ok_status();
}

}  // namespace common
