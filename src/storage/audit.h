// The hash-chained audit log of release actions: the event record, its JSON forms, the
// hash rule, how the next event is formed and how a chain is verified.
//
// Each event carries the hash of the one before it (the first carries the genesis hash,
// 64 "0"), so editing, removing or reordering stored events is found by verify_chain.
// The hash is SHA-256 over the seven fields seq, ts, user, action, target, detailsJson,
// prevHash, each written as "<byte length>:<value>\n". detailsJson is kept and hashed as
// the exact text the caller gave, never re-encoded.
//
// Pure functions. Appending is serialised by the storage that stores the chain.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/record.h"

namespace storage {

inline constexpr std::uint64_t kMaxSeq = 9007199254740991ull;  // 2^53 - 1
inline const std::string kGenesisHash(64, '0');

struct AuditEvent {
  std::uint64_t seq = 0;
  std::string ts;
  std::string user;
  std::string action;
  std::string target;
  std::string detailsJson;
  std::string prevHash;
  std::string hash;
  bool operator==(const AuditEvent&) const = default;
};

std::string event_hash(std::uint64_t seq, std::string_view ts, std::string_view user, std::string_view action,
                       std::string_view target, std::string_view details_json, std::string_view prev_hash);

// The event that follows `last` (or starts the chain), complete with seq, prevHash, hash.
AuditEvent next_event(const std::optional<AuditEvent>& last, std::string ts, std::string user, std::string action,
                      std::string target, std::string details_json);

// Position (from 0) of the first event that breaks the chain; none when it all holds.
std::optional<std::size_t> verify_chain(const std::vector<AuditEvent>& events);

// The seq rule: a JSON number whose value is a whole number from 0 to 2^53 - 1 (5.0 reads
// as 5). seq_of gives nothing when the value breaks it; safe_seq gives the read error.
std::optional<std::uint64_t> seq_of(const common::Json& value);
common::Result<std::uint64_t> safe_seq(const common::Json& value, const common::Context& cx = {},
                                       const std::string& path = "");

// Reads one event from JSON text (an object with all eight keys, a key given twice
// refused, or an array of exactly eight values).
common::Result<AuditEvent> read_event(std::string_view text);

// The compact object form, keys in field order.
void append_compact(std::string& out, const AuditEvent& event);
std::string to_compact(const AuditEvent& event);
// `"<member>":[<events compact>]`, for the audit list inside a larger answer.
void append_events_member(std::string& out, std::string_view member, const std::vector<AuditEvent>& events);

}  // namespace storage

namespace common {
template <>
struct Decoder<storage::AuditEvent> {
  static common::Result<storage::AuditEvent> decode(const common::Json&, const Context&, const std::string&);
};
}  // namespace common
