// The comparison of two stored runs test by test, and its two routes: the diff of two
// runs of one workflow chosen by the user, and the baseline (a run against the last green
// run of its workflow before it).
//
// diff_runs keys each run's rows by test key (the last row of a key wins its content, the
// first fixes its place) and sorts the compared run's tests into the lists below; pure.
// The routes load runs on the blocking pool behind the session gate; their answers are
// generic JSON values written with every object's keys in ascending byte order.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/history_frame.h"
#include "common/json.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "report/cross_run.h"
#include "report/saved_run.h"

namespace analytics::cross_run {

using report::StatusCounts;
using report::TestRow;

struct RunRef {
  std::string id;
  std::string timestamp;
};

struct DiffTotals {
  StatusCounts a;
  StatusCounts b;
};

struct RunDiff {
  RunRef a;
  RunRef b;
  std::vector<TestRow> newlyFailed;   // "expected" in a, "unexpected" in b
  std::vector<TestRow> newlyPassed;   // "unexpected" in a, "expected" in b
  std::vector<TestRow> stillFailing;  // "unexpected" in both
  std::vector<TestRow> newlyFlaky;    // "flaky" in b, not in a
  std::vector<TestRow> added;         // only in b
  std::vector<TestRow> removed;       // only in a
  DiffTotals totals;
};

// a is the base run, b the compared one. The first five lists follow b's walk order of
// first occurrences, `removed` a's; totals count every row, duplicates included.
RunDiff diff_runs(const report::SavedRun& a, const report::SavedRun& b);

common::SortedJson to_sorted_json(const RunDiff& diff);

}  // namespace analytics::cross_run

namespace analytics {

inline constexpr std::string_view kBothRunIdsRequired = "Both 'a' and 'b' run IDs are required.";
inline constexpr std::string_view kRunsNotFound = "One or both runs not found.";
inline constexpr std::string_view kSameWorkflowOnly =
    "Cross-run comparison is only allowed for runs of the same workflow.";
inline constexpr std::string_view kNoGreenRun = "No green run found before this one.";

// The answers for a decoded query (the work off_pool runs).
net::OrRefusal<net::Response> runs_diff(const dashboard::AppState& state, const DiffQuery& query);
net::OrRefusal<net::Response> runs_baseline(const dashboard::AppState& state, const BaselineQuery& query);

// GET /api/runs/diff?a=&b=
dashboard::CallFn<> api_runs_diff;
// GET /api/runs/baseline?ref=&env=
dashboard::CallFn<> api_runs_baseline;

}  // namespace analytics
