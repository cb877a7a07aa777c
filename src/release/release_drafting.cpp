/*
 * Creates drafts, replaces their runs and assembles the view of one release from run storage.
 * create and set_runs send their run ids through checked_runs and end in record_release, which
 * takes the new record together with the action and details of its audit event. Both hold the
 * report folder's lock when they record; set_runs also loads the draft and checks its runs under
 * it. view changes nothing: it joins the record, a live or frozen summary and the matching audit
 * events. The decoders at the end only shape request bodies, so limits and existence checks belong
 * to the operations.
 */
#include "release/release_drafting.h"

#include <mutex>
#include <unordered_set>

#include "common/console.h"
#include "common/js_trim.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/random.h"
#include "common/utf8.h"
#include "net/lenient_fields.h"
#include "release/pack.h"
#include "release/release_service.h"
#include "release/release_summary.h"
#include "storage/report_dir_lock.h"
#include "storage/run_storage.h"

namespace release {
namespace {

// Bounds the candidates create draws for an id; the time stamp is fixed before the loop, so only
// the random part differs between them. The error text there spells the number out and must change
// with it.
constexpr int kIdTries = 8;

// The second argument brings its own leading space and full stop: "r1" and " does not exist." give
// "Run r1 does not exist."
std::string run_refusal(std::string_view id, std::string_view what) {
  return "Run " + std::string(id) + std::string(what);
}

// The frozen summary when it reads as a summary; none otherwise.
std::optional<common::SortedJson> frozen_summary(const std::filesystem::path& file) {
  // Every failure from here on gives none instead of an error, so view can still answer for a
  // signed release whose summary file is damaged.
  auto bytes = release::read_pack_file(file);
  if (!bytes.ok() || !common::is_valid(*bytes)) return std::nullopt;
  auto json = common::parse(*bytes);
  if (!json.ok()) return std::nullopt;
  const common::Json& s = *json;
  // The pointers point into the parsed document, so it must stay alive until the checks are done.
  const auto member = [&](const char* key) { return common::member(s, key); };
  const auto* totals = member("totals");
  const auto* runs = member("runs");
  const auto* missing = member("missingRunIds");
  const auto* reqs = member("requirements");
  if (!totals || !totals->is_object() || !runs || !runs->is_array() || !missing || !missing->is_array() || !reqs ||
      !reqs->is_array()) {
    return std::nullopt;
  }
  // One entry without a counts object rejects the whole summary, while an empty list passes.
  // Members inside counts are not looked at.
  for (const auto& r : *runs) {
    const common::Json* counts = common::member(r, "counts");
    if (!counts || !counts->is_object()) return std::nullopt;
  }
  for (const auto& r : *reqs) {
    if (!r.is_object()) return std::nullopt;
  }
  return common::SortedJson(s);
}

}  // namespace

std::string to_compact(const ReleaseView& view) {
  std::string out = "{\"release\":" + storage::to_compact(view.release) + ",\"summary\":";
  // An absent summary is written as a literal null, so the member is there in both cases.
  out += view.summary ? common::compact(*view.summary) : std::string("null");
  out += ',';
  // The comma is already written, so the call has to add the member alone.
  storage::append_events_member(out, "audit", view.audit);
  out += '}';
  return out;
}

net::OrRefusal<std::vector<std::string>> checked_runs(const storage::RunStorage& storage, std::string_view env,
                                                      const std::vector<std::string>& ids) {
  // Two passes: the first drops repeats and enforces the limit without touching storage, so an
  // overlong list is refused before any run is loaded.
  std::vector<std::string> kept;
  // The views point into the caller's ids, which stay put. Views into the kept list would dangle
  // when it grows.
  std::unordered_set<std::string_view> seen;
  for (const auto& id : ids) {
    if (!seen.insert(id).second) continue;
    // Repeats were skipped above, so 200 distinct ids followed by a repeat pass, and the 201st
    // distinct id is refused.
    if (kept.size() == kMaxRuns) return refuse(400, "A release holds at most 200 runs.");
    kept.push_back(id);
  }
  for (const auto& id : kept) {
    // An id of the wrong form never reaches load_run and gets the same answer as one that is not
    // stored.
    if (!storage::is_run_id(id)) return refuse(400, run_refusal(id, " does not exist."));
    auto run = storage.load_run(id);
    if (!run.ok()) return internal(run.error());
    if (!*run) return refuse(400, run_refusal(id, " does not exist."));
    // A run without an environment counts as having an empty one, so it fits only a release whose
    // env is empty.
    if ((*run)->env.value_or("") != env) {
      return refuse(400, run_refusal(id, " ran in another environment than this release's."));
    }
  }
  return kept;
}

net::OrRefusal<storage::Release> create(const storage::RunStorage& storage, std::string_view user,
                                        const CreateRelease& input, const common::Clock& clock) {
  const std::string name(common::js_trim(input.name));
  // The length is taken after trimming and in code points, not bytes: 120 two-byte letters fill
  // 240 bytes and are still accepted.
  const std::size_t length = common::code_point_count(name);
  if (length == 0 || length > kMaxNameLength) return refuse(400, "A release needs a name of 1 to 120 characters.");
  // Ids named directly come first and the workflows' latest runs follow. A run reached both ways
  // is kept once, at its first place, by checked_runs.
  std::vector<std::string> ids = input.runIds;
  for (const auto& workflow : input.workflowIds) {
    auto summaries = storage.load_run_summaries_by_workflow(workflow);
    if (!summaries.ok()) return internal(summaries.error());
    const report::RunSummary* latest = nullptr;
    for (const auto& s : *summaries) {
      if (s.env.value_or("") != input.env) continue;
      // The newest timestamp wins and equal timestamps go to the greater id: of "a" and "b" at the
      // same time, "b" is taken in whichever order they come.
      if (!latest || std::tie(s.timestamp, s.id) >= std::tie(latest->timestamp, latest->id)) latest = &s;
    }
    // One workflow without a matching run refuses the whole creation; it is not skipped.
    if (!latest) return refuse(400, "Workflow " + workflow + " has no run in this environment.");
    ids.push_back(latest->id);
  }
  auto checked = checked_runs(storage, input.env, ids);
  if (!checked.ok()) return std::move(checked).error();

  // Held until the return, so no other holder of this lock can take the id between the lookup that
  // finds it free and the write. The handle is declared before the guard and so outlives it.
  const auto lock = storage::report_dir_lock(storage.report_dir());
  std::lock_guard guard(*lock);
  const std::string created_at = now_iso(clock.wall());
  const std::string stamp = common::time_text::format_utc(clock.wall(), "%Y%m%d%H%M%S");
  std::optional<std::string> id;
  for (int i = 0; i < kIdTries && !id; ++i) {
    // At 05:06:07 UTC on 4 March 2025 the id starts with rel-20250304050607- and ends in random
    // hex digits.
    std::string candidate = "rel-" + stamp + "-" + common::random_source::hex(2);
    auto taken = storage.load_release(candidate);
    if (!taken.ok()) return internal(taken.error());
    if (!*taken) id = std::move(candidate);
  }
  if (!id) return internal(common::Error("no free release id in eight tries"));

  storage::Release r;
  r.id = *id;
  r.name = name;
  r.env = input.env;
  r.status = "draft";
  r.createdBy = std::string(user);
  r.createdAt = created_at;
  r.runIds = std::move(*checked);
  common::Json details;
  details["env"] = r.env;
  details["name"] = r.name;
  details["runIds"] = r.runIds;
  // The record and its audit event carry the same time.
  auto recorded = storage.record_release(r, created_at, user, "release.created", common::compact(details));
  if (!recorded.ok()) return internal(recorded.error());
  return r;
}

net::OrRefusal<storage::Release> set_runs(const storage::RunStorage& storage, std::string_view user,
                                          std::string_view id, const std::vector<std::string>& run_ids,
                                          const common::Clock& clock) {
  // Declared in this scope so that the lock taken by draft_under_lock lasts past record_release.
  std::unique_lock<std::mutex> hold;
  auto loaded = draft_under_lock(storage, id, hold);
  if (!loaded.ok()) return std::move(loaded).error();
  storage::Release r = std::move(*loaded);
  // The runs are checked against the stored environment, which this operation cannot change. An
  // empty list passes; sign is what refuses a release without runs.
  auto checked = checked_runs(storage, r.env, run_ids);
  if (!checked.ok()) return std::move(checked).error();
  // Swaps the new list in and keeps the old one for the audit details. It has to come before
  // "after" is read from the record.
  std::vector<std::string> before = std::exchange(r.runIds, std::move(*checked));
  common::Json details;
  details["after"] = r.runIds;
  details["before"] = before;
  const std::string ts = now_iso(clock.wall());
  auto recorded = storage.record_release(r, ts, user, "release.runs_changed", common::compact(details));
  if (!recorded.ok()) return internal(recorded.error());
  return r;
}

net::OrRefusal<ReleaseView> view(const storage::RunStorage& storage, std::string_view id,
                                 const std::vector<std::string>& prefixes, release::Versions versions,
                                 const common::Clock& clock) {
  auto loaded = load_existing(storage, id);
  if (!loaded.ok()) return std::move(loaded).error();
  ReleaseView v;
  v.release = std::move(*loaded);
  // Drafts and rejected releases get a live summary, and a failure to build it fails the view. A
  // signed one uses neither the prefixes nor the versions.
  if (v.release.status != "signed") {
    auto summary = build_release_summary(storage, v.release, prefixes, std::move(versions), now_iso(clock.wall()));
    if (!summary.ok()) return std::move(summary).error();
    v.summary = release::to_json(*summary);
  } else {
    v.summary = frozen_summary(release_dir(storage, v.release.id) / release::kPackDir / release::kSummaryJson);
  }
  auto events = storage.load_audit_events();
  if (!events.ok()) return internal(events.error());
  // The whole log is read and filtered by target, keeping its order. Matching events are moved
  // out, so the loaded list is spent afterwards.
  for (auto& e : *events) {
    if (e.target == v.release.id) v.audit.push_back(std::move(e));
  }
  return v;
}

}  // namespace release

namespace common {

common::Result<release::CreateRelease> Decoder<release::CreateRelease>::decode(const common::Json& v, const Context& cx,
                                                                               const std::string& path) {
  auto o = Object::open(v, "CreateRelease", cx, path);
  if (!o.ok()) return std::move(o).error();
  release::CreateRelease r;
  r.name = net::lenient_field(*o, "name", net::string_or_empty);
  r.env = net::lenient_field(*o, "env", net::string_or_empty);
  // No list and an empty list become the same here.
  r.workflowIds = net::lenient_field(*o, "workflowIds", net::strings_or_none).value_or(std::vector<std::string>{});
  r.runIds = net::lenient_field(*o, "runIds", net::strings_or_none).value_or(std::vector<std::string>{});
  return r;
}

common::Result<release::SetRuns> Decoder<release::SetRuns>::decode(const common::Json& v, const Context& cx,
                                                                   const std::string& path) {
  auto o = Object::open(v, "SetRuns", cx, path);
  if (!o.ok()) return std::move(o).error();
  release::SetRuns r;
  // A body without a list asks set_runs for an empty one.
  r.runIds = net::lenient_field(*o, "runIds", net::strings_or_none).value_or(std::vector<std::string>{});
  return r;
}

}  // namespace common
