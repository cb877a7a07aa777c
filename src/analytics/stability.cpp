/*
 * Turns run stubs into a daily pass rate timeline with a summary, answered as compact JSON. The
 * route hands runs_stability to query_answer; that function loads the stubs of the window and
 * passes them on with the same clock reading used to choose them. stability_timeline lays out one
 * point per UTC day, adds each run to the point of its date, and derives the rates last, once the
 * counts are final.
 */
#include "analytics/stability.h"

#include <chrono>
#include <unordered_map>

#include "analytics/history_frame.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "dashboard/app_state.h"

// Written only, as the stability answer.
OMBRIX_WRITTEN_FIELDS(analytics::cross_run::StabilityPoint,
                      std::make_tuple(field("date", &R::date), field("runs", &R::runs),
                                      field("passedRuns", &R::passedRuns), field("failedRuns", &R::failedRuns),
                                      field("passRate", &R::passRate), field("testPassRate", &R::testPassRate)));
OMBRIX_TS_ANSWER(analytics::cross_run::StabilityPoint, StabilityPoint);

OMBRIX_WRITTEN_FIELDS(analytics::cross_run::StabilitySummary,
                      std::make_tuple(field("days", &R::days), field("totalRuns", &R::totalRuns),
                                      field("passedRuns", &R::passedRuns), field("failedRuns", &R::failedRuns),
                                      field("runPassRate", &R::runPassRate), field("testPassRate", &R::testPassRate)));
OMBRIX_TS_ANSWER(analytics::cross_run::StabilitySummary, StabilitySummary);

OMBRIX_WRITTEN_FIELDS(analytics::cross_run::StabilityResult,
                      std::make_tuple(field("points", &R::points, 0, ByTable{}),
                                      field("summary", &R::summary, 0, ByTable{})));
OMBRIX_TS_ANSWER(analytics::cross_run::StabilityResult, Stability);

namespace analytics::cross_run {
namespace {

// An empty whole gives 0.0 instead of a division by zero, so a day without runs reads as rate 0
// and only its runs count tells it from a day of failures.
double ratio(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}

}  // namespace

StabilityResult stability_timeline(const std::vector<storage::RunStub>& runs, std::uint32_t days,
                                   common::time_text::TimePoint now) {
  constexpr std::int64_t kDay = 86400;
  StabilityResult out;
  out.points.resize(days);
  std::unordered_map<std::string, std::size_t> by_date;
  for (std::uint32_t k = 0; k < days; ++k) {
    // Points go from oldest to newest: for days = 3 the offsets are 2, 1 and 0 days, so the last
    // point is today in UTC.
    const auto at = now - std::chrono::seconds(std::int64_t{days - 1 - k} * kDay);
    out.points[k].date = common::time_text::format_utc(at, "%Y-%m-%d");
    by_date.emplace(out.points[k].date, k);
  }
  const auto start = now - std::chrono::seconds(std::int64_t{days} * kDay);
  std::vector<std::uint64_t> passed_tests(days, 0), tests(days, 0);
  std::uint64_t all_passed = 0, all_tests = 0;
  for (const storage::RunStub& run : runs) {
    const auto at = common::time_text::parse_rfc3339(run.timestamp);
    // A timestamp that does not parse drops the run without an error.
    if (!at || *at < start) continue;
    const auto point = by_date.find(common::time_text::format_utc(*at, "%Y-%m-%d"));
    // The window start is a moment, not a midnight, so it reaches into a day that has no point.
    // With days = 3 and now the 10th at 12:00, the points are the 8th to the 10th, and a run on
    // the 7th at 13:00 passes the start check but is dropped here.
    if (point == by_date.end()) continue;
    StabilityPoint& p = out.points[point->second];
    ++p.runs;
    // One failed test makes the whole run failed; a run that executed nothing counts as passed.
    ++(run.failed != 0 ? p.failedRuns : p.passedRuns);
    // Widened first so that the sum is made in 64 bits. Only passed and failed tests enter the
    // test rates.
    const std::uint64_t executed = std::uint64_t{run.passed} + run.failed;
    if (executed != 0) {
      passed_tests[point->second] += run.passed;
      tests[point->second] += executed;
      all_passed += run.passed;
      all_tests += executed;
    }
  }
  StabilitySummary& s = out.summary;
  s.days = days;
  for (std::uint32_t k = 0; k < days; ++k) {
    StabilityPoint& p = out.points[k];
    p.passRate = ratio(p.passedRuns, p.runs);
    p.testPassRate = ratio(passed_tests[k], tests[k]);
    s.totalRuns += p.runs;
    s.passedRuns += p.passedRuns;
    s.failedRuns += p.failedRuns;
  }
  s.runPassRate = ratio(s.passedRuns, s.totalRuns);
  // Taken over all tests, not as the mean of the daily rates: 1 of 1 on one day and 0 of 3 on the
  // next give 0.25, not 0.5.
  s.testPassRate = ratio(all_passed, all_tests);
  return out;
}

common::Json to_json(const StabilityResult& r) { return common::write_fields(r); }

}  // namespace analytics::cross_run

namespace analytics {

net::OrRefusal<net::Response> runs_stability(const dashboard::AppState& state, const StabilityQuery& q) {
  const std::uint32_t days = days_param(q.days);
  const auto now = state.clock->wall();
  auto runs =
      state.storage->load_run_stubs_in_window(window_start(now, days), workflow_filter(q.workflow), env_filter(q.env));
  if (!runs.ok()) return storage_failure(runs.error());
  return net::Response::json(200, common::compact(to_json(analytics::cross_run::stability_timeline(*runs, days, now))));
}

net::Async<net::Response> api_runs_stability(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<StabilityQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  QueryWork work = [state, q = std::move(query->value)] { return runs_stability(*state, q); };
  co_return query_answer(work);
}

}  // namespace analytics
