/*
 * Forms, checks and serialises chained audit events. next_event and verify_chain both go through
 * event_hash, so an event is checked by the same rule that formed it. Reading runs from JSON text
 * through read_event to the decoder at the end, which takes seq through safe_seq and then the
 * seven texts. Decoding checks only the shape of an event; whether it fits its neighbours is known
 * only after verify_chain has seen the whole list.
 */
#include "storage/audit.h"

#include <cmath>

#include "common/hex.h"
#include "common/json_read.h"
#include "common/json_write.h"

namespace storage {
namespace {

// The length prefix keeps field borders unambiguous even when a value holds a colon or newline:
// "ab" then "c" gives "2:ab\n1:c\n", while "a" then "bc" gives "1:a\n2:bc\n", so the two hash
// differently.
void append_field(std::string& text, std::string_view value) {
  text += std::to_string(value.size());
  text += ':';
  text += value;
  text += '\n';
}

// The number as JSON writes it, for the seq message.
std::string json_number_text(const common::Json& v) {
  // Unsigned is tested first so that values above the signed 64-bit range keep their digits.
  if (v.is_number_unsigned()) return std::to_string(v.get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.get<std::int64_t>());
  return common::number(v.get<double>());
}

}  // namespace

std::string event_hash(std::uint64_t seq, std::string_view ts, std::string_view user, std::string_view action,
                       std::string_view target, std::string_view details_json, std::string_view prev_hash) {
  std::string text;
  text.reserve(ts.size() + user.size() + action.size() + target.size() + details_json.size() + prev_hash.size() + 64);
  // The order of these calls is part of the hash rule; changing it makes every stored chain fail
  // verification.
  append_field(text, std::to_string(seq));
  append_field(text, ts);
  append_field(text, user);
  append_field(text, action);
  append_field(text, target);
  append_field(text, details_json);
  append_field(text, prev_hash);
  return common::hex::sha256(text);
}

AuditEvent next_event(const std::optional<AuditEvent>& last, std::string ts, std::string user, std::string action,
                      std::string target, std::string details_json) {
  AuditEvent e;
  // A chain starts at 1, not 0, and verify_chain expects the same start.
  e.seq = last ? last->seq + 1 : 1;
  e.prevHash = last ? last->hash : kGenesisHash;
  e.ts = std::move(ts);
  e.user = std::move(user);
  e.action = std::move(action);
  e.target = std::move(target);
  e.detailsJson = std::move(details_json);
  // Computed last because it covers the fields set above, seq and prevHash included.
  e.hash = event_hash(e.seq, e.ts, e.user, e.action, e.target, e.detailsJson, e.prevHash);
  return e;
}

// Expects the chain from its very first event: a slice starting at seq 5 is reported as broken at
// position 0. An empty list holds.
std::optional<std::size_t> verify_chain(const std::vector<AuditEvent>& events) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    const AuditEvent& e = events[i];
    const std::uint64_t want_seq = i == 0 ? 1 : events[i - 1].seq + 1;
    const std::string& want_prev = i == 0 ? kGenesisHash : events[i - 1].hash;
    // The hash is recomputed from the stored fields, so a changed text shows at its own event. If
    // that event's hash was rewritten to match, the next event's prevHash no longer agrees and
    // that position is returned.
    if (e.seq != want_seq || e.prevHash != want_prev ||
        e.hash != event_hash(e.seq, e.ts, e.user, e.action, e.target, e.detailsJson, e.prevHash)) {
      return i;
    }
  }
  return std::nullopt;
}

std::optional<std::uint64_t> seq_of(const common::Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= kMaxSeq) return u;
    return std::nullopt;
  }
  if (v.is_number_integer()) {
    const auto i = v.get<std::int64_t>();
    if (i >= 0 && static_cast<std::uint64_t>(i) <= kMaxSeq) return static_cast<std::uint64_t>(i);
    return std::nullopt;
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // kMaxSeq is exact as a double, so the limit does not round: 9007199254740992.0 is refused.
    // The range is checked before the cast, which is undefined for values that do not fit.
    if (std::isfinite(d) && d >= 0 && d <= static_cast<double>(kMaxSeq) && std::floor(d) == d) {
      return static_cast<std::uint64_t>(d);
    }
  }
  return std::nullopt;
}

common::Result<std::uint64_t> safe_seq(const common::Json& v, const common::Context& cx, const std::string& path) {
  if (!v.is_number()) return common::invalid_type(v, "a JSON number", cx, path);
  // Infinity and NaN have no JSON text for the message below to quote, so they get their own
  // error.
  if (v.is_number_float() && !std::isfinite(v.get<double>())) {
    return common::Error("not a JSON number");
  }
  if (auto s = seq_of(v)) return *s;
  return common::Error("seq " + json_number_text(v) + " is not an integer from 0 to 2^53 - 1");
}

common::Result<AuditEvent> read_event(std::string_view text) {
  auto doc = common::parse_document(text);
  if (!doc.ok()) return std::move(doc).error();
  common::Context cx;
  // Only a pointer is stored, so doc must stay alive until decode returns.
  cx.duplicates = &doc->duplicates;
  return common::decode<AuditEvent>(doc->value, cx, "");
}

void append_compact(std::string& out, const AuditEvent& e) {
  out += "{\"seq\":";
  out += std::to_string(e.seq);
  const auto field = [&](const char* key, const std::string& value) {
    out += ",\"";
    out += key;
    out += "\":";
    // append_string supplies the quotes around the value. detailsJson therefore goes out as a JSON
    // string, not as a nested object, and reads back as the same text that was hashed.
    common::append_string(out, value);
  };
  field("ts", e.ts);
  field("user", e.user);
  field("action", e.action);
  field("target", e.target);
  field("detailsJson", e.detailsJson);
  field("prevHash", e.prevHash);
  field("hash", e.hash);
  out += '}';
}

std::string to_compact(const AuditEvent& e) {
  std::string out;
  append_compact(out, e);
  return out;
}

// Writes no surrounding braces or commas; the caller places them. No events give an empty array.
void append_events_member(std::string& out, std::string_view member, const std::vector<AuditEvent>& events) {
  common::append_string(out, member);
  out += ":[";
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (i) out += ',';
    append_compact(out, events[i]);
  }
  out += ']';
}

}  // namespace storage

namespace common {

common::Result<storage::AuditEvent> Decoder<storage::AuditEvent>::decode(const common::Json& v, const Context& cx,
                                                                         const std::string& path) {
  storage::AuditEvent e;
  // texts and kKeys run in parallel: index i must name the same field in both, or values land in
  // the wrong member without any error.
  std::string* texts[] = {&e.ts, &e.user, &e.action, &e.target, &e.detailsJson, &e.prevHash, &e.hash};
  static constexpr const char* kKeys[] = {"ts", "user", "action", "target", "detailsJson", "prevHash", "hash"};
  if (v.is_array()) {
    // The exact size also keeps the v[i + 1] reads below in range: seq is element 0, ts element 1
    // and hash element 7.
    if (v.size() != 8) {
      return custom("invalid length " + std::to_string(v.size()) + ", expected struct AuditEvent with 8 elements", cx,
                    path);
    }
    auto seq = storage::safe_seq(v[0], cx, common::child_path(path, std::size_t{0}));
    if (!seq.ok()) return std::move(seq).error();
    e.seq = *seq;
    for (std::size_t i = 0; i < 7; ++i) {
      auto t = common::decode<std::string>(v[i + 1], cx, common::child_path(path, i + 1));
      if (!t.ok()) return std::move(t).error();
      *texts[i] = std::move(t).value();
    }
    return e;
  }
  auto obj = Object::open(v, "struct AuditEvent", cx, path);
  if (!obj.ok()) return std::move(obj).error();
  // seq goes through safe_seq rather than required, so the duplicate and missing checks are made
  // by hand.
  if (auto s = obj->check_once("seq"); !s.ok()) return std::move(s).error();
  const common::Json* seq = obj->find("seq");
  if (seq == nullptr) return missing_field("seq", cx, path);
  auto n = storage::safe_seq(*seq, cx, obj->child("seq"));
  if (!n.ok()) return std::move(n).error();
  e.seq = *n;
  for (std::size_t i = 0; i < 7; ++i) {
    auto t = obj->required<std::string>(kKeys[i]);
    if (!t.ok()) return std::move(t).error();
    *texts[i] = std::move(t).value();
  }
  return e;
}

}  // namespace common
