/*
 * Converts a release record to and from JSON. Writing goes through the field table, whose order
 * gives the pretty and compact forms their member order, while to_json sorts the keys. Reading
 * goes from read_release through the generic decode to the Decoder at the end, which accepts an
 * object or a positional array. The field order is therefore part of the format: the table and the
 * decoder's pointer and name lists must change together.
 */
#include "storage/release.h"

#include <map>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"

// The writer's table; the reader (below) keeps its own rules: positional or lenient object.
OMBRIX_WRITTEN_FIELDS(storage::Release,
                      std::make_tuple(field("id", &R::id), field("name", &R::name), field("env", &R::env),
                                      field("status", &R::status), field("createdBy", &R::createdBy),
                                      field("createdAt", &R::createdAt), field("signedBy", &R::signedBy),
                                      field("signedAt", &R::signedAt), field("meaning", &R::meaning),
                                      field("comment", &R::comment), field("packSha256", &R::packSha256),
                                      field("runIds", &R::runIds)));
OMBRIX_TS_ANSWER(storage::Release, Release);

namespace storage {

// The id serves as a folder name in file storage, and this alphabet has no slash, dot or capital
// letter. For example, "rel-2" passes and "Rel.2" fails at its first character.
bool is_release_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

common::Error invalid_release_id_error(std::string_view id) {
  return common::Error("Invalid release id \"" + std::string(id) + "\"");
}

// Checks the JSON and the field types only; whether the id is usable is left to the caller,
// through is_release_id.
common::Result<Release> read_release(std::string_view text) {
  auto json = common::parse(text);
  if (!json.ok()) return std::move(json).error();
  return common::decode<Release>(*json);
}

common::Json to_ordered_json(const Release& r) { return common::write_fields(r); }

std::string to_pretty(const Release& r) { return common::pretty(to_ordered_json(r)); }
std::string to_compact(const Release& r) { return common::compact(to_ordered_json(r)); }

common::SortedJson to_json(const Release& r) {
  // The same members, with the keys sorted.
  return common::SortedJson(to_ordered_json(r));
}

}  // namespace storage

namespace common {

common::Result<storage::Release> Decoder<storage::Release>::decode(const common::Json& v, const Context& cx,
                                                                   const std::string& path) {
  storage::Release r;
  // Entry i here belongs to name i in the lists below and to position i of the array form, so
  // reordering one list alone would put values in the wrong fields.
  std::string* required[] = {&r.id, &r.name, &r.env, &r.status, &r.createdBy, &r.createdAt};
  std::optional<std::string>* optional[] = {&r.signedBy, &r.signedAt, &r.meaning, &r.comment, &r.packSha256};
  static constexpr const char* kRequired[] = {"id", "name", "env", "status", "createdBy", "createdAt"};
  static constexpr const char* kOptional[] = {"signedBy", "signedAt", "meaning", "comment", "packSha256"};
  if (v.is_array()) {
    // Only trailing members can be left out of an array. One of 8 elements fills the six required
    // fields, signedBy and signedAt, and leaves the rest unset and runIds empty.
    if (v.size() < 6 || v.size() > 12) {
      return custom("invalid length " + std::to_string(v.size()) + ", expected struct Release with 12 elements", cx,
                    path);
    }
    for (std::size_t i = 0; i < v.size(); ++i) {
      const std::string child = common::child_path(path, i);
      if (i < 6) {
        auto t = common::decode<std::string>(v[i], cx, child);
        if (!t.ok()) return std::move(t).error();
        *required[i] = std::move(t).value();
      } else if (i < 11) {
        // Positions 6 to 10 are the optional fields, so element 7 goes to optional[1], signedAt.
        auto t = common::decode<std::optional<std::string>>(v[i], cx, child);
        if (!t.ok()) return std::move(t).error();
        *optional[i - 6] = std::move(t).value();
      } else {
        // The length check leaves 11 as the only index that gets here.
        auto ids = common::decode<std::vector<std::string>>(v[i], cx, child);
        if (!ids.ok()) return std::move(ids).error();
        r.runIds = std::move(ids).value();
      }
    }
    return r;
  }
  // No duplicate check: a member given twice keeps its last value.
  Context lenient = cx;
  // Changed on a copy, so the caller's context keeps its own duplicate check.
  lenient.duplicates = nullptr;
  auto obj = Object::open(v, "struct Release", lenient, path);
  if (!obj.ok()) return std::move(obj).error();
  for (std::size_t i = 0; i < 6; ++i) {
    auto t = obj->required<std::string>(kRequired[i]);
    if (!t.ok()) return std::move(t).error();
    *required[i] = std::move(t).value();
  }
  for (std::size_t i = 0; i < 5; ++i) {
    auto t = obj->optional<std::string>(kOptional[i]);
    if (!t.ok()) return std::move(t).error();
    *optional[i] = std::move(t).value();
  }
  // A record without runIds reads as a release with no runs, but a value of the wrong type is
  // still an error.
  auto ids = obj->or_default<std::vector<std::string>>("runIds", {});
  if (!ids.ok()) return std::move(ids).error();
  r.runIds = std::move(ids).value();
  return r;
}

}  // namespace common
