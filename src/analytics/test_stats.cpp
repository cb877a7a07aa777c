/*
 * Folds stored test rows into one set of figures per test key and turns these into sorted
 * statistics. compute_test_stats streams the rows of a window's runs into a TestStatsBuilder,
 * whose add finds the key's slot and updates its counts; finish then filters, computes the rates
 * and sorts. Rows must arrive oldest run first, because the last row added decides a test's newest
 * status and run. The route applies its limit only after sorting, so the summary still counts the
 * tests that were cut off.
 */
#include "analytics/test_stats.h"

#include <algorithm>
#include <limits>

#include "analytics/history_frame.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "common/utf8.h"
#include "dashboard/app_state.h"
#include "report/tally_fields.h"

// The tally's columns come from its own field table and are spliced in after totalRuns, so a field
// added there appears here too.
OMBRIX_WRITTEN_FIELDS(
    analytics::TestStat,
    std::tuple_cat(std::make_tuple(field("key", &R::key), field("file", &R::file), field("title", &R::title),
                                   field("project", &R::project), field("totalRuns", &R::totalRuns)),
                   common::Table<report::Tally>::fields,
                   std::make_tuple(field("passRate", &R::passRate), field("flakeRate", &R::flakeRate),
                                   field("lastStatus", &R::lastStatus), field("lastRunId", &R::lastRunId),
                                   field("avgDurationMs", &R::avgDurationMs))));
OMBRIX_TS_ANSWER(analytics::TestStat, TestStat);

namespace analytics {

// Tries the storage's key number first, which costs one array lookup, and falls back to hashing
// the key's bytes. The first numbered row of a key takes the slow path once and records its slot.
// Rows of one key with and without a number therefore meet in the same slot.
std::size_t TestStatsBuilder::slot(const storage::TestRowView& row) {
  std::uint32_t* numbered = nullptr;
  if (row.key_number) {
    // New places are filled with kNone, meaning no slot yet: number 5 on an empty table makes six
    // such places.
    if (*row.key_number >= by_number_.size()) by_number_.resize(*row.key_number + 1, kNone);
    // The pointer stays valid to the end of the method, since by_number_ is not resized again
    // below.
    numbered = &by_number_[*row.key_number];
    if (*numbered != kNone) return *numbered;
  }
  // Keyed by the bytes as stored, so that the next rows of the key find it.
  auto [it, added] = by_key_.emplace(std::string(row.key), counts_.size());
  // Both vectors grow together, so one index serves counts_ and texts_. The size passed to emplace
  // above was read before the growth and is the new entry's index.
  if (added) {
    counts_.emplace_back();
    texts_.push_back(Texts{common::decode_lossy(row.key),
                           common::decode_lossy(row.file),
                           common::decode_lossy(row.title_path),
                           common::decode_lossy(row.project),
                           {}});
  }
  if (numbered != nullptr) *numbered = static_cast<std::uint32_t>(it->second);
  return it->second;
}

void TestStatsBuilder::add(std::string_view run_id, const storage::TestRowView& row) {
  // Must come before the reference below is taken, because a new slot can reallocate counts_.
  const std::size_t at = slot(row);
  Counts& c = counts_[at];
  ++c.rows;
  // The outcome is used where the storage supplies one; otherwise the tally works from the status
  // text.
  if (row.outcome) {
    c.tally.add(*row.outcome);
  } else {
    c.tally.add(row.status);
  }
  // The newest status is made valid UTF-8 once per text the storage numbers, else anew
  // where it changes.
  if (row.status_number) {
    const std::uint32_t n = *row.status_number;
    if (n >= status_texts_.size()) status_texts_.resize(n + 1);
    // Decoded at the first row with this number; later rows only store the number.
    if (!status_texts_[n]) status_texts_[n] = common::decode_lossy(row.status);
    c.last_status_number = n;
  } else {
    // Marks the newest status as unnumbered, so that finish reads the text kept for this key and
    // not an earlier row's number.
    c.last_status_number = kNone;
    std::string& last = texts_[at].last_status;
    if (last != row.status) last = common::decode_lossy(row.status);
  }
  // Overwritten by each row, so the last one added wins. This is a view, not a copy, which is why
  // the caller's ids must outlive the builder.
  c.last_run_id = run_id;
  c.duration_sum += row.duration_ms;
}

// Callable only on an expiring builder, since it moves the texts out; the builder must not be used
// afterwards.
std::vector<TestStat> TestStatsBuilder::finish(std::uint32_t min_runs) && {
  std::vector<TestStat> out;
  for (std::size_t at = 0; at < counts_.size(); ++at) {
    const Counts& c = counts_[at];
    if (c.rows < min_runs) continue;
    Texts& t = texts_[at];
    TestStat s;
    static_cast<report::Tally&>(s) = c.tally;
    s.key = std::move(t.key);
    s.file = std::move(t.file);
    s.title = std::move(t.title);
    s.project = std::move(t.project);
    s.totalRuns = c.rows;
    // A numbered status is shared by many tests and is copied; the key's own text is used once and
    // is moved.
    s.lastStatus = c.last_status_number != kNone ? *status_texts_[c.last_status_number] : std::move(t.last_status);
    s.lastRunId.assign(c.last_run_id);
    // Flaky and skipped rows stay out of this rate. With 3 passed, 1 failed and 1 flaky in 5 rows,
    // passRate is 3 / 4 = 0.75 and flakeRate 1 / 5 = 0.2.
    if (s.passed + s.failed > 0) {
      s.passRate = static_cast<double>(s.passed) / (static_cast<double>(s.passed) + s.failed);
    }
    // The divisor is at least 1 even when min_runs is 0, because a slot is made only by add, which
    // then counts its row.
    s.flakeRate = static_cast<double>(s.flaky) / s.totalRuns;
    s.avgDurationMs = c.duration_sum / s.totalRuns;
    out.push_back(std::move(s));
  }
  std::stable_sort(out.begin(), out.end(), [](const TestStat& x, const TestStat& y) {
    if (x.flakeRate != y.flakeRate) return x.flakeRate > y.flakeRate;
    if (x.failed != y.failed) return x.failed > y.failed;
    // Settles the case where just one side has a rate, so the next line compares two rates or
    // skips. A test with only flaky or skipped rows sorts behind its equals.
    if (x.passRate.has_value() != y.passRate.has_value()) return x.passRate.has_value();
    if (x.passRate && *x.passRate != *y.passRate) return *x.passRate < *y.passRate;
    // Different stored bytes can decode to the same text; the stable sort then keeps such tests in
    // the order they were first met.
    return x.key < y.key;
  });
  return out;
}

common::Result<std::vector<TestStat>> compute_test_stats(const storage::RunStorage& storage,
                                                         const std::vector<const storage::RunStub*>& runs,
                                                         std::uint32_t min_runs) {
  TestStatsBuilder builder;
  // The index given to the callback is the run's place in `runs`. The id handed on points into the
  // caller's stub, which lives until finish has copied it.
  auto st = storage.visit_test_rows(
      runs, storage::RowSelection::kAll,
      [&](std::size_t run, const storage::TestRowView& row) { builder.add(runs[run]->id, row); });
  // An error discards all that was counted so far, so no figures from half a window are returned.
  if (!st.ok()) return std::move(st).error();
  return std::move(builder).finish(min_runs);
}

common::SortedJson to_sorted_json(const TestStat& s) { return common::sorted_copy(common::write_fields(s)); }

}  // namespace analytics

namespace analytics {

inline constexpr std::int64_t kDefaultMinRuns = 3;
inline constexpr std::int64_t kDefaultStatsLimit = 20;
inline constexpr std::int64_t kMaxStatsLimit = 200;

net::OrRefusal<net::Response> runs_test_stats(const dashboard::AppState& state, const TestStatsQuery& q) {
  const std::uint32_t days = days_param(q.days);
  const auto min_runs =
      static_cast<std::uint32_t>(bounded_int(q.minRuns, kDefaultMinRuns, std::numeric_limits<std::uint32_t>::max()));
  const auto limit = static_cast<std::size_t>(bounded_int(q.limit, kDefaultStatsLimit, kMaxStatsLimit));
  auto window =
      analytics::load_window(*state.storage, days, workflow_filter(q.workflow), env_filter(q.env), state.clock->wall());
  if (!window.ok()) return storage_failure(window.error());
  auto stats = analytics::compute_test_stats(*state.storage, window->ordered, min_runs);
  if (!stats.ok()) return storage_failure(stats.error());
  common::SortedJson tests = common::SortedJson::array();
  // Cuts the sorted list: with 35 tests and a limit of 20, the 20 flakiest are sent while
  // totalTests says 35.
  for (std::size_t i = 0; i < stats->size() && i < limit; ++i) {
    tests.push_back(analytics::to_sorted_json((*stats)[i]));
  }
  common::SortedJson summary;
  summary["totalTests"] = stats->size();
  summary["days"] = days;
  summary["workflow"] = workflow_echo(q.workflow);
  summary["minRuns"] = min_runs;
  common::SortedJson j;
  j["tests"] = std::move(tests);
  j["summary"] = std::move(summary);
  return net::Response::json(200, common::compact(j));
}

net::Async<net::Response> api_runs_test_stats(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<TestStatsQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  // Captures the state and query by value, so the work needs nothing of the request once it is
  // handed over.
  QueryWork work = [state, q = std::move(query->value)] { return runs_test_stats(*state, q); };
  co_return query_answer(work);
}

}  // namespace analytics
