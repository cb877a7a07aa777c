// The release record (a named, ordered set of stored runs of one environment that an
// approver signs or rejects), its JSON forms and the release id rule. Release writes hold
// the report folder's lock (storage/report_dir_lock.h) against the retention pass of the
// same folder.
//
// JSON: all twelve members are always written in declaration order, absent optional
// texts as null. Reading requires id, name, env, status, createdBy and createdAt; the
// optional texts may be absent or null; runIds may be absent (empty); unknown members are
// ignored and a member given twice keeps its last value; the twelve values may also come
// as an array in declaration order (the first six required). Records are plain values.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"

namespace storage {

struct Release {
  std::string id;
  std::string name;
  std::string env;     // empty: runs recorded without an environment
  std::string status;  // "draft", "signed" or "rejected"
  std::string createdBy;
  std::string createdAt;
  std::optional<std::string> signedBy;
  std::optional<std::string> signedAt;
  std::optional<std::string> meaning;
  std::optional<std::string> comment;
  std::optional<std::string> packSha256;
  std::vector<std::string> runIds;
  bool operator==(const Release&) const = default;
};

// 1 to 64 characters, each of a-z, 0-9 or "-". Checked before a release id names a path.
bool is_release_id(std::string_view id);
// The refusal of an id that is not a release id: "Invalid release id "<id>"".
common::Error invalid_release_id_error(std::string_view id);

// Reads a release from JSON text.
common::Result<Release> read_release(std::string_view text);

std::string to_pretty(const Release& release);
std::string to_compact(const Release& release);
// Members in declaration order (for writers that nest the record).
common::Json to_ordered_json(const Release& release);
// The generic form: members sorted by key when written.
common::SortedJson to_json(const Release& release);

}  // namespace storage

namespace common {
template <>
struct Decoder<storage::Release> {
  static common::Result<storage::Release> decode(const common::Json&, const Context&, const std::string&);
};
}  // namespace common
