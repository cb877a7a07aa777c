#include "release/release_summary.h"

#include <chrono>

#include "common/time_text.h"
#include "release/release_service.h"
#include "storage/requirements.h"
#include "storage/run_storage.h"

namespace release_service {

web::OrRefusal<evidence::ReleaseSummary> build_release_summary(const storage::RunStorage& storage,
                                                               const release::Release& release,
                                                               const std::vector<std::string>& prefixes,
                                                               evidence::Versions versions,
                                                               std::string_view generated_at) {
  std::vector<evidence::RunEvidence> runs;
  runs.reserve(release.runIds.size());
  for (const auto& id : release.runIds) {
    auto run = storage.load_run(id);
    if (!run.ok()) return internal(run.error());
    evidence::RunEvidence e{id, {}, std::move(*run)};
    if (e.run) {
      auto tests = storage.load_run_tests(id);
      if (!tests.ok()) return internal(tests.error());
      e.tests = std::move(*tests);
    }
    runs.push_back(std::move(e));
  }
  std::vector<requirements::Requirement> matrix;
  if (!prefixes.empty()) {
    std::optional<std::string> since;
    if (const auto created = time_text::parse_rfc3339(release.createdAt)) {
      since = now_iso(*created - std::chrono::seconds(2592000));
    }
    auto known = storage.load_catalog(since, std::nullopt);
    if (!known.ok()) return internal(known.error());
    auto recent = storage.load_catalog_of_runs(release.runIds);
    if (!recent.ok()) return internal(recent.error());
    matrix = requirements::requirement_matrix(prefixes, *known, *recent);
  }
  auto events = storage.load_audit_events();
  if (!events.ok()) return internal(events.error());
  std::optional<evidence::AuditHead> head;
  if (!events->empty()) head = evidence::AuditHead{events->back().seq, events->back().hash};
  return evidence::build_summary(release, runs, std::move(matrix), std::move(versions), std::move(head),
                                 generated_at);
}

evidence::Versions versions_of(const environment::EnvironmentReport& report) {
  evidence::Versions v;
  v.playwright = report.playwright.version;
  if (report.browsers) {
    v.browsers.emplace();
    for (const auto& b : *report.browsers) {
      if (b.present) v.browsers->push_back(b.title);
    }
  }
  return v;
}

}  // namespace release_service
