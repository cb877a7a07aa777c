/*
 * Collects the runs, test rows, requirement matrix and audit head a release refers to, and passes
 * them to build_summary, which makes the summary. Runs load first, because the row visit needs a
 * stub for each run that still exists; the matrix and the audit head follow independently. The
 * first storage failure ends the gathering with the `internal` refusal, so no partial summary is
 * returned. A separate function picks the tool versions out of an environment report, ready to be
 * passed in.
 */
#include "release/release_summary.h"

#include <chrono>

#include "common/time_text.h"
#include "common/utf8.h"
#include "release/release_service.h"
#include "storage/requirements.h"
#include "storage/run_storage.h"

namespace release {
namespace {

// A stored text as the row record would hold it: invalid UTF-8 repaired.
std::string kept_text(std::string_view stored) {
  return common::is_valid(stored) ? std::string(stored) : common::decode_lossy(stored);
}

}  // namespace

net::OrRefusal<release::ReleaseSummary> build_release_summary(const storage::RunStorage& storage,
                                                              const storage::Release& release,
                                                              const std::vector<std::string>& prefixes,
                                                              release::Versions versions,
                                                              std::string_view generated_at) {
  // The runs are read without their reports (the summary keeps none), then the rows of
  // all of them come through one visit of the storage's row visitor, which hands over the
  // stored texts without building a row record.
  std::vector<release::RunEvidence> runs;
  runs.reserve(release.runIds.size());
  std::vector<storage::RunStub> stubs;
  stubs.reserve(release.runIds.size());
  // For each stub, the evidence its rows go to.
  std::vector<std::size_t> owner;
  // A run that is gone keeps its place in runs but gets no stub, so the two lists can drift apart
  // and owner ties them together. With runs A (gone) and B, stubs[0] is B and owner[0] is 1.
  for (const auto& id : release.runIds) {
    auto run = storage.load_run_without_report(id);
    if (!run.ok()) return internal(run.error());
    release::RunEvidence& e = runs.emplace_back(release::RunEvidence{id, {}, std::nullopt});
    if (!*run) continue;
    stubs.push_back(storage::RunStub{id, (*run)->timestamp, std::nullopt});
    owner.push_back(runs.size() - 1);
    e.run = std::move(*run);
  }
  // Pointers into stubs are taken only after the list has stopped growing; it must stay unchanged
  // until the visit ends.
  std::vector<const storage::RunStub*> visit;
  visit.reserve(stubs.size());
  for (const auto& stub : stubs) visit.push_back(&stub);
  // The callback's i is a position in visit, which has the same order as stubs and owner. Indexing
  // runs with i directly would give rows to the wrong run as soon as one is gone.
  auto visited =
      storage.visit_test_rows(visit, storage::RowSelection::kAll, [&](std::size_t i, const storage::TestRowView& row) {
        report::RunTest& t = runs[owner[i]].tests.emplace_back();
        t.test_key = kept_text(row.key);
        t.file = kept_text(row.file);
        t.title_path = kept_text(row.title_path);
        t.project = kept_text(row.project);
        t.status = kept_text(row.status);
        t.duration_ms = row.duration_ms;
      });
  if (!visited.ok()) return internal(visited.error());
  std::vector<storage::Requirement> matrix;
  if (!prefixes.empty()) {
    std::optional<std::string> since;
    if (const auto created = common::time_text::parse_rfc3339(release.createdAt)) {
      // 2592000 is 30 × 86400 seconds.
      since = now_iso(*created - std::chrono::seconds(2592000));
    }
    auto known = storage.load_catalog(since, std::nullopt);
    if (!known.ok()) return internal(known.error());
    auto recent = storage.load_catalog_of_runs(release.runIds);
    if (!recent.ok()) return internal(recent.error());
    matrix = storage::requirement_matrix(prefixes, *known, *recent);
  }
  auto events = storage.load_audit_events();
  if (!events.ok()) return internal(events.error());
  std::optional<release::AuditHead> head;
  // Takes the last element as the head, so it relies on the events coming in log order. An empty
  // log leaves head none.
  if (!events->empty()) head = release::AuditHead{events->back().seq, events->back().hash};
  return release::build_summary(release, std::move(runs), std::move(matrix), std::move(versions), std::move(head),
                                generated_at);
}

release::Versions versions_of(const git::EnvironmentReport& report) {
  release::Versions v;
  v.playwright = report.playwright.version;
  if (report.browsers) {
    // A report with a browser list of which none is present gives an empty list, which stays
    // distinct from no list at all.
    v.browsers.emplace();
    for (const auto& b : *report.browsers) {
      if (b.present) v.browsers->push_back(b.title);
    }
  }
  return v;
}

}  // namespace release
