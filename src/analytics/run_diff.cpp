/*
 * Compares two stored runs test by test and answers the two routes built on that. Each route
 * decodes its query, wraps its synchronous function in a QueryWork and hands it to query_answer.
 * runs_diff loads the two named runs and goes on only if both exist and their workflows match,
 * while runs_baseline picks a current run and asks storage for a green run to set against it. Both
 * end in diff_runs and to_sorted_json.
 */
#include "analytics/run_diff.h"

#include <unordered_map>
#include <unordered_set>

#include "analytics/history_frame.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "dashboard/admin_gate.h"
#include "dashboard/app_state.h"
#include "net/refusal.h"

// Written only, as the diff answer (its keys sorted when written).
OMBRIX_WRITTEN_FIELDS(analytics::cross_run::RunRef,
                      std::make_tuple(field("id", &R::id), field("timestamp", &R::timestamp)));
OMBRIX_TS_ANSWER(analytics::cross_run::RunRef, RunRef);

OMBRIX_WRITTEN_FIELDS(analytics::cross_run::DiffTotals, std::make_tuple(field("a", &R::a), field("b", &R::b)));
OMBRIX_TS_ANSWER(analytics::cross_run::DiffTotals, DiffTotals);

OMBRIX_WRITTEN_FIELDS(analytics::cross_run::RunDiff,
                      std::make_tuple(field("a", &R::a, 0, ByTable{}), field("b", &R::b, 0, ByTable{}),
                                      field("newlyFailed", &R::newlyFailed), field("newlyPassed", &R::newlyPassed),
                                      field("stillFailing", &R::stillFailing), field("newlyFlaky", &R::newlyFlaky),
                                      field("added", &R::added), field("removed", &R::removed),
                                      field("totals", &R::totals, 0, ByTable{})));
OMBRIX_TS_ANSWER(analytics::cross_run::RunDiff, RunDiff);

namespace analytics::cross_run {

using report::count_by_status;
using report::flatten_tests;
using report::TestRow;
namespace {

// Key -> the last row with that key; `order` the keys at their first occurrence.
struct Keyed {
  // Borrows from the rows given to keyed: that vector has to outlive this struct and must not grow
  // or be reordered meanwhile.
  std::unordered_map<std::string_view, const TestRow*> last;
  std::vector<std::string_view> order;
};

// try_emplace adds a key once, and a later row with that key only moves the pointer. For rows k1
// passed, k2, k1 failed, order is k1, k2 and last[k1] is the third row.
Keyed keyed(const std::vector<TestRow>& rows) {
  Keyed k;
  k.last.reserve(rows.size());
  for (const TestRow& row : rows) {
    auto [it, fresh] = k.last.try_emplace(row.key, &row);
    if (fresh) {
      k.order.push_back(row.key);
    } else {
      it->second = &row;
    }
  }
  return k;
}

}  // namespace

RunDiff diff_runs(const report::SavedRun& a, const report::SavedRun& b) {
  const std::vector<TestRow> rows_a = flatten_tests(a.report);
  const std::vector<TestRow> rows_b = flatten_tests(b.report);
  const Keyed ka = keyed(rows_a);
  const Keyed kb = keyed(rows_b);
  RunDiff d;
  d.a = {a.id, a.timestamp};
  d.b = {b.id, b.timestamp};
  for (std::string_view key : kb.order) {
    const TestRow& rb = *kb.last.at(key);
    const auto in_a = ka.last.find(key);
    // A key missing from a goes to added whatever its status, so a new test that fails is not in
    // newlyFailed.
    if (in_a == ka.last.end()) {
      d.added.push_back(rb);
      continue;
    }
    const TestRow& ra = *in_a->second;
    // Status pairs not named here enter no list: "flaky" then "unexpected" is not newlyFailed, and
    // "expected" in both shows only in the totals. "unexpected" then "flaky" is picked up by the
    // flaky check below alone.
    if (ra.status == "unexpected") {
      if (rb.status == "expected") d.newlyPassed.push_back(rb);
      if (rb.status == "unexpected") d.stillFailing.push_back(rb);
    } else if (ra.status == "expected" && rb.status == "unexpected") {
      d.newlyFailed.push_back(rb);
    }
    if (rb.status == "flaky" && ra.status != "flaky") d.newlyFlaky.push_back(rb);
  }
  for (std::string_view key : ka.order) {
    if (!kb.last.contains(key)) d.removed.push_back(*ka.last.at(key));
  }
  d.totals = {count_by_status(rows_a), count_by_status(rows_b)};
  return d;
}

common::SortedJson to_sorted_json(const RunDiff& d) { return common::sorted_copy(common::write_fields(d)); }

}  // namespace analytics::cross_run

namespace analytics {
namespace {

// Returns a reference, so the fallback has to be static. Absent and empty text compare equal
// through it: two runs without a workflow count as the same workflow.
const std::string& or_empty(const std::optional<std::string>& text) {
  static const std::string kEmpty;
  return text ? *text : kEmpty;
}

// The current run of a baseline request: the named one, or the newest (of the env).
common::Result<std::optional<report::SavedRun>> current_run(const storage::RunStorage& storage, const BaselineQuery& q,
                                                            const std::optional<std::string>& env) {
  // A named run is taken as it is, without comparing its env.
  if (q.ref) return storage.load_run(*q.ref);
  auto summaries = storage.load_run_summaries();
  if (!summaries.ok()) return std::move(summaries).error();
  // Summaries come oldest first, so walking from the back meets the newest match first, and only
  // that run is loaded in full.
  for (auto it = summaries->rbegin(); it != summaries->rend(); ++it) {
    if (!env || or_empty(it->env) == *env) return storage.load_run(it->id);
  }
  return std::optional<report::SavedRun>();
}

}  // namespace

net::OrRefusal<net::Response> runs_diff(const dashboard::AppState& state, const DiffQuery& q) {
  if (!q.a || q.a->empty() || !q.b || q.b->empty()) {
    return net::Refusal::error(400, std::string(kBothRunIdsRequired));
  }
  auto a = state.storage->load_run(*q.a);
  auto b = state.storage->load_run(*q.b);
  if (!a.ok()) return storage_failure(a.error());
  if (!b.ok()) return storage_failure(b.error());
  // A load can succeed and still hold no run, so this has to stand between the error checks and
  // the reads through both optionals below.
  if (!*a || !*b) return net::Refusal::error(404, std::string(kRunsNotFound));
  if (or_empty((*a)->workflow) != or_empty((*b)->workflow)) {
    return net::Refusal::error(400, std::string(kSameWorkflowOnly));
  }
  return dashboard::sorted_json(200, analytics::cross_run::to_sorted_json(analytics::cross_run::diff_runs(**a, **b)));
}

net::Async<net::Response> api_runs_diff(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<DiffQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  // The work owns the query and a share of the state, so it does not depend on the request.
  QueryWork work = [state, q = std::move(query->value)] { return runs_diff(*state, q); };
  co_return query_answer(work);
}

net::OrRefusal<net::Response> runs_baseline(const dashboard::AppState& state, const BaselineQuery& q) {
  const std::optional<std::string> env = env_filter(q.env);
  auto current = current_run(*state.storage, q, env);
  if (!current.ok()) return storage_failure(current.error());
  // The three keys start as null so that each 200 answer carries them. With no current run, even
  // when one was named, the answer is these nulls and not a 404.
  common::SortedJson j;
  j["baseline"] = nullptr;
  j["current"] = nullptr;
  j["diff"] = nullptr;
  if (!*current) return dashboard::sorted_json(200, j);
  const report::SavedRun& run = **current;
  auto green = state.storage->load_last_green_run(run.id, or_empty(run.workflow), env);
  if (!green.ok()) return storage_failure(green.error());
  j["current"] = report::to_json(run.summary());
  // "current" is already filled in here; "baseline" and "diff" stay null beside the message.
  if (!*green) {
    j["message"] = std::string(kNoGreenRun);
    return dashboard::sorted_json(200, j);
  }
  j["baseline"] = report::to_json((*green)->summary());
  // The green run takes the a side, so newlyFailed holds tests "expected" in it and "unexpected"
  // in the current run.
  j["diff"] = analytics::cross_run::to_sorted_json(analytics::cross_run::diff_runs(**green, run));
  return dashboard::sorted_json(200, j);
}

net::Async<net::Response> api_runs_baseline(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<BaselineQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  QueryWork work = [state, q = std::move(query->value)] { return runs_baseline(*state, q); };
  co_return query_answer(work);
}

}  // namespace analytics
