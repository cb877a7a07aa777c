// The evidence summary of a release (what it holds: each run with its outcome counts, the
// runs no longer stored, the totals, every test row, the requirement matrix, the tool
// versions, the head of the audit log and when it was made), its two JSON forms, and the
// standalone HTML page rendered from it.
//
// The summary is data only: no key, no signature; a signed release freezes it into its
// evidence pack, whose manifest digests prove it. Plain values and pure functions, usable
// from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/build_info.h"
#include "common/json.h"
#include "report/run_test.h"
#include "report/saved_run.h"
#include "report/tally.h"
#include "storage/release.h"
#include "storage/requirements.h"

namespace release {

// One run id of the release with what storage holds for it; no run when it is gone.
struct RunEvidence {
  std::string id;
  std::vector<report::RunTest> tests;
  std::optional<report::SavedRun> run;
};

// A run's tests by outcome, any other status counted as unknown.
using Counts = report::Tally;

struct SummaryRun {
  std::string id;
  std::string timestamp;
  std::optional<std::string> workflow;
  std::optional<std::string> workflowName;
  std::optional<std::string> env;
  std::optional<std::string> projectVersion;
  Counts counts;
};

struct SummaryTest {
  std::string runId;
  std::string testKey;
  std::string file;
  std::string titlePath;
  std::string project;
  std::string status;
  double durationMs = 0;
};

struct Versions {
  std::string ombrix = std::string(common::version());  // the bare number: "1.7.1"
  std::optional<std::string> playwright;
  std::optional<std::vector<std::string>> browsers;
};

struct AuditHead {
  std::uint64_t seq = 0;
  std::string hash;
};

struct ReleaseSummary {
  std::uint32_t format = 1;
  storage::Release release;
  std::vector<SummaryRun> runs;
  std::vector<std::string> missingRunIds;
  Counts totals;
  std::vector<SummaryTest> tests;
  std::vector<storage::Requirement> requirements;
  Versions versions;
  std::optional<AuditHead> auditHead;
  std::string generatedAt;
};

// "expected" passed, "unexpected" failed, "flaky", "skipped"; any other text unknown.
void count_status(Counts& counts, std::string_view status);

// Found runs in the release's order with their counts and rows; missing ids listed apart.
// The rows' texts are moved into the summary.
ReleaseSummary build_summary(const storage::Release& release, std::vector<RunEvidence> runs,
                             std::vector<storage::Requirement> requirements, Versions versions,
                             std::optional<AuditHead> audit_head, std::string_view generated_at);

// Members in declaration order (absent values null): the form of summary.json.
common::Json to_ordered_json(const ReleaseSummary& summary);
// summary.json: the ordered form, two-space indentation, no final line feed.
std::string to_pretty(const ReleaseSummary& summary);
// The same members as a generic value (keys sorted when written).
common::SortedJson to_json(const ReleaseSummary& summary);

// "&" "<" ">" '"' "'" as entities, the ampersand first; nothing else changes.
std::string escape(std::string_view text);

// The standalone page: no scripts, links, images or outside style; every value from the
// summary escaped.
std::string render_report_html(const ReleaseSummary& summary);

}  // namespace release
