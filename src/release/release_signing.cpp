/*
 * Closes a draft, either signed with an evidence pack or rejected with a comment. Both paths check
 * the account, password and texts first, then load the draft under the folder's lock, change the
 * record in memory and store it with one record_release at the end. In between, sign verifies the
 * audit log, rules out authors, builds the summary and writes the pack. The pack comes before the
 * record because its digest goes into both the record and the audit event.
 */
#include "release/release_signing.h"

#include <mutex>
#include <set>

#include "common/json_write.h"
#include "common/password.h"
#include "common/side_task.h"
#include "common/utf8.h"
#include "net/lenient_fields.h"
#include "release/pack.h"
#include "release/release_service.h"
#include "release/release_summary.h"
#include "storage/audit.h"
#include "storage/run_storage.h"

namespace release {
namespace {

// Stands in when the meaning is absent or blank.
constexpr std::string_view kDefaultMeaning = "Approved for release";

// Both limits count code points, and the refusal texts repeat the numbers, so change them
// together.
constexpr std::size_t kMaxMeaning = 200;
constexpr std::size_t kMaxComment = 2000;

// Judges the length only and lets an absent comment pass; whether one is required is up to the
// caller.
std::optional<net::Refusal> comment_refusal(const std::optional<std::string>& comment) {
  if (comment && common::code_point_count(*comment) > kMaxComment) {
    return refuse(400, "A comment is at most 2000 characters.");
  }
  return std::nullopt;
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

// The size in this text is fixed, while the test in sign uses kMaxPackFileBytes; the two must stay
// in step.
net::Refusal too_large(std::string_view file) {
  return refuse(409, "This release is too large to sign: its evidence pack's " + std::string(file) +
                         " would be over 64 MiB, more than the offline check (ombrix --verify-pack) accepts. "
                         "Split its runs across smaller releases.");
}

}  // namespace

// None means the signer may go on. The password is compared last, and settle_attempt relies on
// that: the first two refusals give the try back because nothing was compared.
std::optional<net::Refusal> signing_refusal(const config::User& signer, std::string_view password) {
  if (!signer.approver) return refuse(403, std::string(kNotApprover));
  if (signer.auth_source == "sso") return refuse(403, std::string(kSsoCannotSign));
  if (!common::verify_password(password, signer.password)) return refuse(403, std::string(kWrongPassword));
  return std::nullopt;
}

// Reads the comment from the summary's own copy of the release, so sign has to set it on the
// record before the summary is built. A single requirement that is not met is enough.
bool to_sign_comment_missing(const release::ReleaseSummary& summary) {
  if (summary.release.comment) return false;
  for (const auto& r : summary.requirements) {
    if (r.status == storage::kNotMet) return true;
  }
  return false;
}

net::OrRefusal<storage::Release> sign(const storage::RunStorage& storage, const config::User& signer,
                                      std::string_view id, const SignInput& input,
                                      const std::vector<std::string>& prefixes, release::Versions versions,
                                      const common::Clock& clock) {
  // Done before the lock is taken, so a wrong password neither waits for other writers nor holds
  // them up.
  if (auto refused = signing_refusal(signer, input.password)) return std::move(*refused);
  const std::string meaning = trimmed(input.meaning).value_or(std::string(kDefaultMeaning));
  // Only the upper bound needs a test, because blank text was already replaced by the default.
  if (common::code_point_count(meaning) > kMaxMeaning) {
    return refuse(400, "The meaning of a signature is 1 to 200 characters.");
  }
  const std::optional<std::string> comment = trimmed(input.comment);
  if (auto refused = comment_refusal(comment)) return std::move(*refused);

  // Held to the end, through rendering and writing the pack, so the runs that were checked are the
  // runs that get recorded.
  std::unique_lock<std::mutex> hold;
  auto loaded = draft_under_lock(storage, id, hold);
  if (!loaded.ok()) return std::move(loaded).error();
  storage::Release r = std::move(*loaded);
  // Without a list the comparison is skipped. As sets, order and repeats do not matter: b, a, a
  // equals a, b.
  if (input.runIds) {
    const std::set<std::string> given(input.runIds->begin(), input.runIds->end());
    const std::set<std::string> held(r.runIds.begin(), r.runIds.end());
    if (given != held) {
      return refuse(409, "The release's runs changed since you opened it. Review it again before signing.");
    }
  }
  auto events = storage.load_audit_events();
  if (!events.ok()) return internal(events.error());
  // The result is the index of the first event that fails, used here to name its sequence number.
  // The author check below reads the same log, so it must verify first.
  if (const auto broken = storage::verify_chain(*events)) {
    return refuse(409, "The audit log does not verify at event " + std::to_string((*events)[*broken].seq) +
                           "; nothing can be signed until it is repaired.");
  }
  // Authors are the creator and everyone the log shows creating the release or changing its runs.
  // An approver who edited the list once stays barred, even if others have replaced it since.
  bool author = r.createdBy == signer.username;
  for (const auto& e : *events) {
    author = author || (e.target == r.id && e.user == signer.username &&
                        (e.action == "release.created" || e.action == "release.runs_changed"));
  }
  if (author) return refuse(403, "The author of a release cannot sign it; another approver must.");
  if (r.runIds.empty()) return refuse(409, "A release needs at least one run before it can be signed.");

  // One reading of the clock serves the record, the summary and the audit event, so their times
  // agree.
  const std::string now = now_iso(clock.wall());
  r.status = "signed";
  r.signedBy = signer.username;
  r.signedAt = now;
  r.meaning = meaning;
  r.comment = comment;
  // The digest covers a pack that contains this summary, so it cannot be known yet; it is filled
  // in after write_pack.
  r.packSha256.reset();
  auto summary = build_release_summary(storage, r, prefixes, std::move(versions), now);
  if (!summary.ok()) return std::move(summary).error();
  // A run can have vanished since it was added to the draft, and the evidence would then be
  // incomplete.
  if (!summary->missingRunIds.empty()) {
    return refuse(409, "These runs are no longer in storage: " + joined(summary->missingRunIds) +
                           ". Edit the run list before signing.");
  }
  if (to_sign_comment_missing(*summary)) {
    return refuse(400, "A requirement is not met; signing anyway needs a comment that justifies it.");
  }
  // The page is rendered beside the summary's text (both only read the summary).
  auto rendered = common::side_task([&] { return release::render_report_html(*summary); });
  const std::string summary_json = release::to_pretty(*summary);
  // Waits for the page; the summary must not be changed before this point.
  const std::string report_html = rendered.get();
  // Both sizes are tested before the release folder is touched. A file of exactly the limit
  // passes.
  if (summary_json.size() > release::kMaxPackFileBytes) return too_large(release::kSummaryJson);
  if (report_html.size() > release::kMaxPackFileBytes) return too_large(release::kReportHtml);

  const std::filesystem::path dir = release_dir(storage, r.id);
  release::sweep_pack_temps(dir);
  const std::filesystem::path pack_dir = dir / release::kPackDir;
  // The release was loaded as a draft under the lock, so a pack already in its folder belongs to
  // no signature and must not be mixed with the new one.
  if (auto aside = release::set_aside_unsigned_pack(pack_dir, clock); !aside.ok()) return internal(aside.error());
  auto digest = release::write_pack(pack_dir, summary_json, report_html);
  // Nothing has been recorded yet, so after a failure here the stored release is still a draft.
  if (!digest.ok()) return internal(digest.error());
  r.packSha256 = *digest;

  // Starts as null so that the details always have an auditHead member, even when the summary has
  // no head.
  common::Json head = nullptr;
  if (summary->auditHead) {
    head = common::Json::object();
    head["hash"] = summary->auditHead->hash;
    head["seq"] = summary->auditHead->seq;
  }
  common::Json details;
  details["auditHead"] = std::move(head);
  details["meaning"] = meaning;
  details["packSha256"] = *digest;
  details["runIds"] = r.runIds;
  auto recorded = storage.record_release(r, now, signer.username, "release.signed", common::compact(details));
  if (!recorded.ok()) return internal(recorded.error());
  return r;
}

net::OrRefusal<storage::Release> reject(const storage::RunStorage& storage, const config::User& signer,
                                        std::string_view id, const RejectInput& input, const common::Clock& clock) {
  if (auto refused = signing_refusal(signer, input.password)) return std::move(*refused);
  const std::optional<std::string> comment = trimmed(input.comment);
  // Required here, unlike in sign, where it depends on the requirements.
  if (!comment) return refuse(400, "A rejection needs a comment.");
  if (auto refused = comment_refusal(comment)) return std::move(*refused);

  // From here the path is shorter than in sign: the author, the audit chain and the run list are
  // not checked, and no pack is written.
  std::unique_lock<std::mutex> hold;
  auto loaded = draft_under_lock(storage, id, hold);
  if (!loaded.ok()) return std::move(loaded).error();
  storage::Release r = std::move(*loaded);
  const std::string now = now_iso(clock.wall());
  r.status = "rejected";
  // These fields hold who rejected the release and when; the status tells the two meanings apart.
  r.signedBy = signer.username;
  r.signedAt = now;
  r.meaning.reset();
  r.comment = comment;
  r.packSha256.reset();
  common::Json details;
  details["comment"] = *comment;
  auto recorded = storage.record_release(r, now, signer.username, "release.rejected", common::compact(details));
  if (!recorded.ok()) return internal(recorded.error());
  return r;
}

}  // namespace release

namespace common {

common::Result<release::SignInput> Decoder<release::SignInput>::decode(const common::Json& v, const Context& cx,
                                                                       const std::string& path) {
  auto o = Object::open(v, "SignInput", cx, path);
  if (!o.ok()) return std::move(o).error();
  release::SignInput r;
  r.password = net::lenient_field(*o, "password", net::string_or_empty);
  r.meaning = net::lenient_field(*o, "meaning", net::string_or_none);
  r.comment = net::lenient_field(*o, "comment", net::string_or_none);
  // Stays optional, unlike in the drafting bodies: an absent list skips the comparison in sign,
  // while an empty one is compared with the held runs.
  r.runIds = net::lenient_field(*o, "runIds", net::strings_or_none);
  return r;
}

common::Result<release::RejectInput> Decoder<release::RejectInput>::decode(const common::Json& v, const Context& cx,
                                                                           const std::string& path) {
  auto o = Object::open(v, "RejectInput", cx, path);
  if (!o.ok()) return std::move(o).error();
  release::RejectInput r;
  r.password = net::lenient_field(*o, "password", net::string_or_empty);
  // A missing comment becomes empty text, which reject trims to nothing and refuses.
  r.comment = net::lenient_field(*o, "comment", net::string_or_empty);
  return r;
}

}  // namespace common
