/*
 * Re-checks what signing recorded and serves the files it froze. The full verification loads the
 * release, recomputes the pack's digest, walks the audit chain and then compares the signing event
 * with the record, collecting one check for each step. A damaged pack or chain becomes a failed
 * check, while an unsigned release or an unreadable log is a refusal. The ZIP and the report page
 * both reach the pack through the same signed-only lookup, so they refuse in the same way.
 */
#include "release/release_verification.h"

#include "common/json.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "common/utf8.h"
#include "release/pack.h"
#include "release/pack_verify.h"
#include "release/release_service.h"
#include "storage/run_storage.h"

// These names are the keys of the JSON answer that to_compact writes, so renaming one changes what
// clients receive.
OMBRIX_WRITTEN_FIELDS(release::Check,
                      std::make_tuple(field("name", &R::name), field("ok", &R::ok), field("detail", &R::detail)));
OMBRIX_TS_ANSWER(release::Check, ReleaseCheck);

OMBRIX_WRITTEN_FIELDS(release::Verification,
                      std::make_tuple(field("ok", &R::ok), field("checks", &R::checks, 0, ByTable{})));
OMBRIX_TS_ANSWER(release::Verification, ReleaseVerification);

OMBRIX_WRITTEN_FIELDS(release::AuditVerification, std::make_tuple(field("ok", &R::ok), field("events", &R::events),
                                                                  field("brokenAtSeq", &R::brokenAtSeq)));
OMBRIX_TS_ANSWER(release::AuditVerification, AuditVerification);

namespace release {
namespace {

// The first field of the record that differs from the event, or none.
std::optional<std::string_view> mismatched_field(const storage::Release& r, const storage::AuditEvent& e,
                                                 const common::Json& details) {
  const auto member = [&](const char* key) { return common::member(details, key); };
  const common::Json* run_ids = member("runIds");
  // Compared as JSON arrays, so order counts: ["a","b"] in the event does not match a record
  // holding ["b","a"]. A missing list is a mismatch too.
  if (run_ids == nullptr || *run_ids != common::Json(r.runIds)) return "runIds";
  const common::Json* meaning = member("meaning");
  // A string in the event must equal the record's meaning, and a record without one differs from
  // any string. When the event holds no string, whether absent or null, the record must have no
  // meaning either.
  if (meaning != nullptr && meaning->is_string()) {
    if (r.meaning != meaning->get<std::string>()) return "meaning";
  } else if (r.meaning) {
    return "meaning";
  }
  if (r.signedBy != e.user) return "signedBy";
  if (r.signedAt != e.ts) return "signedAt";
  return std::nullopt;
}

}  // namespace

Check check(std::string name, bool ok, std::string detail) { return {std::move(name), ok, std::move(detail)}; }

std::string to_compact(const Verification& v) { return common::compact(common::write_fields(v)); }

std::string to_compact(const AuditVerification& v) { return common::compact(common::write_fields(v)); }

Check signature_event_check(const storage::Release& r, std::string_view recorded,
                            const std::vector<storage::AuditEvent>& events) {
  const storage::AuditEvent* event = nullptr;
  // Walks from the newest event back, so the latest signing event for this release is the one
  // checked.
  for (auto it = events.rbegin(); it != events.rend() && !event; ++it) {
    if (it->action == "release.signed" && it->target == r.id) event = &*it;
  }
  constexpr std::string_view kName = "signature-event";
  if (!event) return check(std::string(kName), false, "No release.signed event names this release.");
  const std::string seq = std::to_string(event->seq);
  auto parsed = common::parse(event->detailsJson);
  // Details that do not parse stand in as JSON null, so damage to the event is answered by a
  // failed check below and not by a refusal.
  const common::Json details = parsed.ok() ? std::move(*parsed) : common::Json(nullptr);
  const auto member = [&](const char* key) { return common::member(details, key); };
  const common::Json* digest = member("packSha256");
  // A missing or non-string digest fails even when recorded is empty, so two absent digests do not
  // count as a match.
  if (digest == nullptr || !digest->is_string() || digest->get<std::string>() != recorded) {
    return check(std::string(kName), false,
                 "The release.signed event (seq " + seq + ") records another packSha256 than the release.");
  }
  // Runs after the digest check, and only the first difference is named: if both meaning and
  // signedBy differ, the detail says "meaning".
  if (const auto field = mismatched_field(r, *event, details)) {
    return check(
        std::string(kName), false,
        "The release record does not match its release.signed event (seq " + seq + "): " + std::string(*field) + ".");
  }
  bool head_found = false;
  const common::Json* head = member("auditHead");
  const common::Json* hash = head ? common::member(*head, "hash") : nullptr;
  const common::Json* head_seq_value = head ? common::member(*head, "seq") : nullptr;
  const std::optional<std::uint64_t> head_seq = head_seq_value ? storage::seq_of(*head_seq_value) : std::nullopt;
  // Both the sequence number and the hash must belong to one event. If the recorded head is seq 41
  // with hash h, an event 41 with another hash leaves head_found false.
  if (hash && hash->is_string() && head_seq) {
    for (const auto& e : events) head_found = head_found || (e.seq == *head_seq && e.hash == hash->get<std::string>());
  } else {
    // Having no head is accepted only for the very first event, since only then was there nothing
    // before it to name. Event 1 with a null head passes, event 7 with a null head fails, and so
    // does a head lacking a usable hash or seq.
    head_found = (head == nullptr || head->is_null()) && event->seq == 1;
  }
  if (!head_found) {
    return check(std::string(kName), false, "The audit head recorded by event " + seq + " is no longer in the log.");
  }
  return check(std::string(kName), true,
               "Event " + seq + " records this pack, and the audit head it names is still in the log.");
}

net::OrRefusal<Verification> verify(const storage::RunStorage& storage, std::string_view id) {
  auto loaded = load_existing(storage, id);
  if (!loaded.ok()) return std::move(loaded).error();
  const storage::Release& r = *loaded;
  if (r.status != "signed") return refuse(409, std::string(kNoPack));
  // A signed record without a digest goes on with the empty text, so it shows up as a failed pack
  // check and not as a refusal.
  const std::string recorded = r.packSha256.value_or("");
  Verification v;
  const auto checked = release::verify_pack_dir(release_dir(storage, r.id) / release::kPackDir);
  if (!checked.ok()) {
    // An error from the pack is reported inside the answer, and the remaining checks still run.
    v.checks.push_back(check("pack", false, checked.error().text()));
  } else if (*checked == recorded) {
    v.checks.push_back(
        check("pack", true,
              "Every file matches manifest.json, and packSha256 " + *checked + " is the one recorded at signing."));
  } else {
    v.checks.push_back(check(
        "pack", false,
        "The files match manifest.json, but its packSha256 " + *checked + " is not the recorded " + recorded + "."));
  }
  auto events = storage.load_audit_events();
  if (!events.ok()) return internal(events.error());
  // verify_chain gives a position in the list, not a sequence number, so the event is looked up
  // there to report its own seq.
  if (const auto broken = storage::verify_chain(*events)) {
    v.checks.push_back(
        check("audit-chain", false, "The chain breaks at event " + std::to_string((*events)[*broken].seq) + "."));
  } else {
    v.checks.push_back(check("audit-chain", true, std::to_string(events->size()) + " events; every hash verifies."));
  }
  v.checks.push_back(signature_event_check(r, recorded, *events));
  // Relies on exactly three checks having been pushed above, one on each path. A further check
  // must be added here as well, or its failure would not affect the overall result.
  v.ok = v.checks[0].ok && v.checks[1].ok && v.checks[2].ok;
  return v;
}

net::OrRefusal<AuditVerification> verify_audit(const storage::RunStorage& storage) {
  auto events = storage.load_audit_events();
  if (!events.ok()) return internal(events.error());
  AuditVerification v;
  v.events = events->size();
  if (const auto broken = storage::verify_chain(*events)) v.brokenAtSeq = (*events)[*broken].seq;
  // The result is derived from brokenAtSeq, so the two cannot disagree.
  v.ok = !v.brokenAtSeq;
  return v;
}

net::OrRefusal<std::filesystem::path> signed_pack_dir(const storage::RunStorage& storage, std::string_view id) {
  auto loaded = load_existing(storage, id);
  if (!loaded.ok()) return std::move(loaded).error();
  if (loaded->status != "signed") return refuse(409, std::string(kNoPack));
  // The path is built from the id in the loaded record, not from the caller's text.
  return release_dir(storage, loaded->id) / release::kPackDir;
}

net::OrRefusal<std::string> pack_zip(const storage::RunStorage& storage, std::string_view id) {
  auto dir = signed_pack_dir(storage, id);
  if (!dir.ok()) return std::move(dir).error();
  auto bytes = release::zip_pack(*dir);
  if (!bytes.ok()) return internal(bytes.error());
  return std::move(bytes).value();
}

net::OrRefusal<std::string> pack_report(const storage::RunStorage& storage, std::string_view id) {
  auto dir = signed_pack_dir(storage, id);
  if (!dir.ok()) return std::move(dir).error();
  auto bytes = release::read_pack_file(*dir / release::kReportHtml);
  if (!bytes.ok()) return internal(bytes.error());
  // The bytes are returned unchanged, so invalid UTF-8 is refused here and not repaired; a
  // repaired page would no longer be the one frozen at signing.
  if (!common::is_valid(*bytes)) {
    return internal(common::Error((*dir / release::kReportHtml).string() + ": invalid UTF-8"));
  }
  return std::move(bytes).value();
}

}  // namespace release
