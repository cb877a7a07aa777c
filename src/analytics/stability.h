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
#include "storage/run_storage.h"
#include "web/app_state.h"
#include "web/async.h"
#include "web/http_types.h"
#include "web/router.h"

namespace cross_run {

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
StabilityResult stability_timeline(const std::vector<storage::RunStub>& runs,
                                   std::uint32_t days, time_text::TimePoint now);

// Keys in field order.
common::Json to_json(const StabilityResult& result);

}  // namespace cross_run

namespace routes::runs {

// The answer for a decoded query (the work off_pool runs).
web::OrRefusal<web::Response> runs_stability(const web::AppState& state, const StabilityQuery& query);

// GET /api/runs/stability?days=&workflow=&env=
web::Async<web::Response> api_runs_stability(std::shared_ptr<web::AppState> state,
                                             web::Request request, web::PathParams params);

}  // namespace routes::runs
