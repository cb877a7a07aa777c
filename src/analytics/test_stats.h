// Test statistics over a day window: per test key, how often the test ran, passed,
// failed, was flaky or skipped, its pass and flake rates and mean duration, its newest
// status and run; tests that ran fewer than `minRuns` times are left out, and the rest
// ordered flakiest and most failing first.
//
// The rows come from the storage (RunStorage::visit_test_rows) in run-id order, each
// run's rows in report order; every row counts, a key met twice in one run twice.
// One computation belongs to one request and one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/history_frame.h"
#include "common/error.h"
#include "common/json.h"
#include "common/text_hash.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "report/tally.h"
#include "storage/run_storage.h"

namespace analytics {

struct TestStat : report::Tally {
  std::string key;
  std::string file;     // of the first row counted
  std::string title;    // the first row's title path
  std::string project;  // of the first row counted
  std::uint32_t totalRuns = 0;
  std::optional<double> passRate;  // passed / (passed + failed); none when both are 0
  double flakeRate = 0;            // flaky / totalRuns
  std::string lastStatus;
  std::string lastRunId;
  double avgDurationMs = 0;
};

class TestStatsBuilder {
 public:
  // `run_id` stays valid until finish (the computation's run list holds it).
  void add(std::string_view run_id, const storage::TestRowView& row);
  // The tests with at least `min_runs` rows, sorted: flake rate descending, failures
  // descending, pass rate ascending (tests without one last), key ascending.
  std::vector<TestStat> finish(std::uint32_t min_runs) &&;

 private:
  static constexpr std::uint32_t kNone = UINT32_MAX;
  // What a row changes of its key's figures, apart from the key's texts, so that the loop
  // over many rows touches a few bytes per key.
  struct Counts {
    report::Tally tally;
    std::uint32_t rows = 0;
    std::uint32_t last_status_number = kNone;  // the storage's number of the newest status
    double duration_sum = 0;
    std::string_view last_run_id;
  };
  struct Texts {
    std::string key, file, title, project;
    std::string last_status;  // where the storage numbers no status
  };

  // The key's place in counts_ and texts_, made at its first row.
  std::size_t slot(const storage::TestRowView& row);

  std::vector<Counts> counts_;
  std::vector<Texts> texts_;
  common::TextMap<std::size_t> by_key_;
  // By the storage's key number (TestRowView::key_number), where it gives one: the slot.
  std::vector<std::uint32_t> by_number_;
  // By the storage's status number: the status made valid UTF-8.
  std::vector<std::optional<std::string>> status_texts_;
};

// The statistics of the window's runs (analytics::load_window's `ordered`).
common::Result<std::vector<TestStat>> compute_test_stats(const storage::RunStorage& storage,
                                                         const std::vector<const storage::RunStub*>& runs,
                                                         std::uint32_t min_runs);

// Keys in ascending byte order; passRate null when none.
common::SortedJson to_sorted_json(const TestStat& stat);

}  // namespace analytics

namespace analytics {

// The answer for a decoded query (the work off_pool runs).
net::OrRefusal<net::Response> runs_test_stats(const dashboard::AppState& state, const TestStatsQuery& query);

// GET /api/runs/test-stats?days=&workflow=&minRuns=&limit=&env=
dashboard::CallFn<> api_runs_test_stats;

}  // namespace analytics
