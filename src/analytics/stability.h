// The stability timeline: per UTC day of a window, the runs made, how many passed or
// failed, and the share of executed tests that passed, with a summary of the window.
//
// A run counts as failed when its report counts a failed ("unexpected") test; passed
// tests are its "expected" count; flaky and skipped tests count in neither. Built from
// the runs' stored counts alone (no per-test rows). Pure apart from the `now` it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "analytics/history_frame.h"
#include "common/json.h"
#include "common/time_text.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "storage/run_storage.h"

namespace analytics::cross_run {

struct StabilityPoint {
  std::string date;  // "%Y-%m-%d", UTC
  std::uint32_t runs = 0;
  std::uint32_t passedRuns = 0;
  std::uint32_t failedRuns = 0;
  double passRate = 0;
  double testPassRate = 0;
};

struct StabilitySummary {
  std::uint32_t days = 0;
  std::uint32_t totalRuns = 0;
  std::uint32_t passedRuns = 0;
  std::uint32_t failedRuns = 0;
  double runPassRate = 0;
  double testPassRate = 0;
};

struct StabilityResult {
  std::vector<StabilityPoint> points;  // `days` points, oldest first, the last today
  StabilitySummary summary;
};

// `days` in 1..365. A run whose timestamp does not read as RFC 3339, lies before
// now - days x 86400 s, or falls on no point's date counts nowhere.
StabilityResult stability_timeline(const std::vector<storage::RunStub>& runs, std::uint32_t days,
                                   common::time_text::TimePoint now);

// Keys in field order.
common::Json to_json(const StabilityResult& result);

}  // namespace analytics::cross_run

namespace analytics {

// The answer for a decoded query (the work off_pool runs).
net::OrRefusal<net::Response> runs_stability(const dashboard::AppState& state, const StabilityQuery& query);

// GET /api/runs/stability?days=&workflow=&env=
dashboard::CallFn<> api_runs_stability;

}  // namespace analytics
