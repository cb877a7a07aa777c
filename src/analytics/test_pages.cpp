/*
 * Answers the history queries of the test pages from stored runs. For most routes, a coroutine
 * decodes the text query, packs it with a shared pointer to the state into a QueryWork and hands
 * that to query_answer; a plain function of matching name then does the reading and builds the
 * response. The pickers and the layout skip this step and answer inside their coroutine. Storage
 * errors become responses at the point where they occur, so later steps see only good data. The
 * kept catalogs are the one piece of state here that outlives a request.
 */
#include "analytics/test_pages.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "analytics/history_frame.h"
#include "analytics/kept_answers.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "config/project_settings.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/admin_gate.h"
#include "dashboard/app_state.h"
#include "dashboard/settings_view.h"
#include "storage/requirements.h"

// Written only, as the last-run failures answer.
OMBRIX_WRITTEN_FIELDS(analytics::LastRunFailure,
                      std::make_tuple(field("key", &R::key), field("file", &R::file), field("title", &R::title),
                                      field("project", &R::project), field("streak", &R::streak),
                                      field("fresh", &R::fresh)));
OMBRIX_TS_ANSWER(analytics::LastRunFailure, LastFailure);

OMBRIX_WRITTEN_FIELDS(analytics::LastRunFailures,
                      std::make_tuple(field("run_id", &R::run_id), field("total_failing", &R::total_failing),
                                      field("failures", &R::failures, 0, ByTable{})));
OMBRIX_TS_ANSWER(analytics::LastRunFailures, LastFailures);

namespace analytics {

// Works in two passes over one list of run positions, walked from its end, where the newest run
// stands. The first pass finds the newest run that loads and collects its failing tests; the
// second goes on to older runs and lengthens each streak until it breaks. `load` may be costly, so
// it is called for one run at a time and no further back than needed.
LastRunFailures last_run_failures_of(const std::vector<storage::RunStub>& stubs, std::optional<std::uint32_t> days,
                                     const RowLoader& load, common::time_text::TimePoint now) {
  const auto order = filter_indexes(
      stubs.size(), [&](std::size_t i) -> std::string_view { return stubs[i].id; },
      [&](std::size_t i) -> std::string_view { return stubs[i].timestamp; }, days, now);
  LastRunFailures out;
  // One cursor serves both loops: the first leaves it on the run reported, and the second steps
  // down from there, so that run is not counted twice.
  std::size_t at = order.size();
  report::SharedRows newest;
  while (at > 0) {
    --at;
    if ((newest = load(stubs[order[at]]))) break;
  }
  // With no stub in the window, or none that loads, the result keeps its empty run id and zero
  // failures.
  if (!newest) return out;
  out.run_id = stubs[order[at]].id;

  // Keys and row pointers refer into *newest, so `newest` must stay held until the failures are
  // copied out below. A key met twice in the run keeps its last row and so gives at most one
  // failure.
  std::unordered_map<std::string_view, const report::TestRow*> by_key;
  for (const auto& row : *newest) by_key[row.key] = &row;
  // A failing test of the newest run while its streak is being counted. The streak starts at 1 for
  // the newest run itself; once `open` is false the count is final.
  struct Open {
    const report::TestRow* row;
    std::uint32_t streak = 1;
    bool open = true;
  };
  std::vector<Open> failures;
  for (const auto& [key, row] : by_key) {
    if (row->status == "unexpected") failures.push_back({row});
  }
  // Counts the streaks not yet broken, so that the walk stops, and loads no more runs, as soon as
  // the last one ends.
  std::size_t still_open = failures.size();
  while (still_open > 0 && at > 0) {
    --at;
    const auto rows = load(stubs[order[at]]);
    // An unreadable run neither breaks nor lengthens a streak: failed, unreadable, failed, passed
    // (newest first) gives 2.
    if (!rows) continue;
    std::unordered_map<std::string_view, std::string_view> status_of;
    for (const auto& row : *rows) status_of[row.key] = row.status;
    for (auto& f : failures) {
      if (!f.open) continue;
      const auto it = status_of.find(f.row->key);
      // Only another "unexpected" row continues the streak. A test that is absent from a readable
      // run ends it just as a passed or flaky one does.
      if (it != status_of.end() && it->second == "unexpected") {
        ++f.streak;
      } else {
        f.open = false;
        --still_open;
      }
    }
  }
  for (const auto& f : failures) {
    // A streak of 1 also results when no older run could be read, so with a single run in the
    // window every failure is fresh.
    out.failures.push_back({f.row->key, f.row->file, f.row->titlePath, f.row->project, f.streak, f.streak == 1});
  }
  // The hash map above gives the failures in no fixed order. Each key occurs once, so the final
  // comparison by key makes the order complete and the answer repeatable.
  std::sort(out.failures.begin(), out.failures.end(), [](const LastRunFailure& a, const LastRunFailure& b) {
    if (a.fresh != b.fresh) return a.fresh;
    if (a.streak != b.streak) return a.streak > b.streak;
    if (a.title != b.title) return a.title < b.title;
    return a.key < b.key;
  });
  out.total_failing = static_cast<std::uint32_t>(out.failures.size());
  return out;
}

common::Json to_json(const LastRunFailures& f) { return common::write_fields(f); }

}  // namespace analytics

namespace analytics {
namespace {

using net::Refusal;
using net::Response;

// The fallback given to bounded_int when `days` is present; an absent or empty `days` sets no
// window at all.
constexpr std::int64_t kLastFailuresDefaultDays = 90;
constexpr std::int64_t kHistoryDefaultLimit = 30;
constexpr std::int64_t kHistoryMaxLimit = 200;
// Added to the days asked for, not used in their place: a request for 7 days looks back 37 for the
// known tests.
constexpr std::int64_t kKnownHorizonDays = 30;

// The long error text of the newest failed or flaky row whose run can still be read.
std::optional<std::string> latest_error(const storage::RunStorage& storage, const std::vector<report::RunTest>& rows,
                                        const std::string& key) {
  for (const auto& row : rows) {
    if (row.status != "unexpected" && row.status != "flaky") continue;
    auto run = storage.load_run(row.run_id);
    if (!run.ok() || !*run) return std::nullopt;
    for (const auto& [test_key, test] : report::tests_by_key((*run)->report)) {
      if (test_key != key) continue;
      // Several tests of the report may carry the key; one without a message leaves the turn to
      // the next.
      if (auto message = report::full_error_message(*test)) return message;
    }
    return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

net::OrRefusal<Response> runs_last_failures(const dashboard::AppState& state, const StabilityQuery& q) {
  const auto now = state.clock->wall();
  std::optional<std::uint32_t> days;
  std::optional<std::string> since;
  // Without `days` both `since` and `days` stay empty, and runs of any age count. With it, the
  // same `now` serves the storage read and the later filter, so both cut at the same moment.
  if (q.days && !q.days->empty()) {
    days = static_cast<std::uint32_t>(bounded_int(q.days, kLastFailuresDefaultDays, kMaxDays));
    since = window_start(now, *days);
  }
  auto stubs = state.storage->load_run_stubs_in_window(since, workflow_filter(q.workflow), env_filter(q.env));
  if (!stubs.ok()) return storage_failure(stubs.error());
  const auto& storage = *state.storage;
  // Uses the run already attached to the stub where there is one and reads it from storage
  // otherwise. A failed read and a missing run both become a null pointer, which the streak walk
  // skips. The lambda holds `storage` by reference and must not outlive this call.
  analytics::RowLoader load = [&](const storage::RunStub& stub) -> report::SharedRows {
    if (stub.run) return report::flatten_tests_cached(storage.report_dir(), *stub.run);
    auto run = storage.load_run(stub.id);
    if (!run.ok() || !*run) return nullptr;
    return report::flatten_tests_cached(storage.report_dir(), **run);
  };
  const auto result = analytics::last_run_failures_of(*stubs, days, load, now);
  return Response::json(200, common::compact(analytics::to_json(result)));
}

net::Async<Response> api_runs_last_failures(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<StabilityQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  // The work owns its query and a share of the state, because it may run on another thread and
  // must not depend on references into the request.
  QueryWork work = [state, q = std::move(query->value)]() { return runs_last_failures(*state, q); };
  co_return query_answer(work);
}

namespace {

// The catalogs last answered, by report folder and (days, env, the storage's state of the
// window): a catalog is made again only after a run was stored or removed, or a run left
// or entered the window.
constexpr std::size_t kKeptCatalogs = 4;
// Built on first use and then shared by all requests of the process, which may call it from
// several threads at once.
KeptAnswers& kept_catalogs() {
  static KeptAnswers catalogs(kKeptCatalogs);
  return catalogs;
}

// The env's length goes first, so that no two (env, state) pairs give one key.
std::string catalog_key(std::uint32_t days, const std::optional<std::string>& env, const std::string& window) {
  // For 7 days, env "qa" and state "w" the key is "7/2/qa/w". No env gives "7/-//w", which differs
  // from an empty env's "7/0//w".
  return fmt::format("{}/{}/{}/{}", days, env ? std::to_string(env->size()) : "-", env.value_or(""), window);
}

}  // namespace

net::OrRefusal<Response> catalog(const dashboard::AppState& state, const CatalogQuery& q) {
  const auto days = days_param(q.days);
  const auto since = window_start(state.clock->wall(), days);
  const auto env = env_filter(q.env);
  const std::string folder = state.report_dir.string();
  // The state is read before the catalog is made: a run stored in between changes the
  // state, so a kept catalog is never older than the state it is kept for. A state that
  // cannot be read only means that nothing is kept.
  std::optional<std::string> key;
  // The state is asked for the window alone, without the env, so the env has to enter the key
  // separately.
  if (auto window = state.storage->window_state(since); window.ok() && *window) key = catalog_key(days, env, **window);
  if (key) {
    if (auto kept = kept_catalogs().find(folder, *key)) return Response::json(200, *kept);
  }
  auto entries = state.storage->load_catalog(since, env);
  if (!entries.ok()) return storage_failure(entries.error());
  common::SortedJson j;
  j["days"] = days;
  j["tests"] = common::SortedJson::array();
  for (const auto& e : *entries) j["tests"].push_back(common::sorted_copy(storage::to_json(e)));
  Response answer = dashboard::sorted_json(200, j);
  // Reached only after a successful read, so a storage failure is not kept. The body is copied
  // because the answer itself is still to be sent.
  if (key) kept_catalogs().keep(folder, *key, std::make_shared<const std::string>(answer.body));
  return answer;
}

net::Async<Response> api_catalog(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<CatalogQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  QueryWork work = [state, q = std::move(query->value)]() { return catalog(*state, q); };
  co_return query_answer(work);
}

net::OrRefusal<Response> catalog_history(const dashboard::AppState& state, const TestHistoryQuery& q) {
  // An absent and an empty key are refused alike, before storage is touched.
  if (!q.key || q.key->empty()) return Refusal::error(400, "key is required");
  const auto limit = bounded_int(q.limit, kHistoryDefaultLimit, kHistoryMaxLimit);
  const auto& storage = *state.storage;
  auto rows = storage.load_test_history(*q.key, env_filter(q.env), static_cast<std::size_t>(limit));
  if (!rows.ok()) return storage_failure(rows.error());
  // Searches just the rows fetched above, so a failure older than the `limit` newest rows gives no
  // error text.
  const auto error = latest_error(storage, *rows, *q.key);
  common::SortedJson j;
  j["history"] = common::SortedJson::array();
  for (const auto& row : *rows) {
    common::SortedJson e;
    e["runId"] = row.run_id;
    e["timestamp"] = row.timestamp;
    e["status"] = row.status;
    e["durationMs"] = row.duration_ms;
    j["history"].push_back(std::move(e));
  }
  j["key"] = *q.key;
  // The field is written as null when there is no text, so the answer has the same keys either
  // way.
  j["latestError"] = error ? common::SortedJson(*error) : common::SortedJson(nullptr);
  return dashboard::sorted_json(200, j);
}

net::Async<Response> api_catalog_history(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<TestHistoryQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  QueryWork work = [state, q = std::move(query->value)]() { return catalog_history(*state, q); };
  co_return query_answer(work);
}

net::OrRefusal<Response> requirements(const dashboard::AppState& state, const CatalogQuery& q) {
  const auto days = days_param(q.days);
  const auto prefixes = config::normalize_requirement_prefixes(
      state.settings->load_velmora(state.project_dir).project_settings.requirement_prefixes);
  std::vector<storage::Requirement> matrix;
  // Without prefixes there is nothing to match, so storage is not read and the answer carries two
  // empty lists.
  if (!prefixes.empty()) {
    // Taken once, so that both windows are measured from the same moment.
    const auto now = state.clock->wall();
    // The recent window lies inside the known one: one read of the rows serves both, and
    // the matrix looks only at each test's newest row.
    auto catalogs = state.storage->load_newest_entries(
        {storage::CatalogWindow{window_start(now, days), env_filter(q.env)},
         storage::CatalogWindow{window_start(now, days + kKnownHorizonDays), std::nullopt}});
    if (!catalogs.ok()) return storage_failure(catalogs.error());
    // The result follows the order of the windows asked for: [0] is the recent one with the env
    // filter, [1] the longer one over all environments. The matrix takes the longer one first, so
    // the indexes stand reversed here; both have the same type, and a swap would compile.
    matrix = storage::requirement_matrix(prefixes, (*catalogs)[1], (*catalogs)[0]);
  }
  // Keys in ascending byte order; the tests written straight into the text.
  std::string body;
  // The writer appends to `body`, which must therefore stay in place until the last close and is
  // moved only after it.
  report::JsonOut w(body, false);
  w.open_object();
  w.key("days");
  w.uint(days);
  w.key("prefixes");
  w.open_array();
  for (const auto& prefix : prefixes) {
    w.item();
    w.string(prefix);
  }
  w.close_array();
  w.key("requirements");
  w.open_array();
  for (const auto& r : matrix) {
    w.item();
    storage::write_sorted(w, r);
  }
  w.close_array();
  w.close_object();
  return Response::json(200, std::move(body));
}

net::Async<Response> api_requirements(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<CatalogQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  QueryWork work = [state, q = std::move(query->value)]() { return requirements(*state, q); };
  co_return query_answer(work);
}

net::Async<Response> api_runs_workflows(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto workflows = state->storage->list_run_workflows();
  // The storage error is replaced by a fixed text, so its details do not reach the client.
  if (!workflows.ok()) co_return Refusal::internal("Failed to load workflows").to_response();
  co_return Response::json(200, storage::workflows_compact(*workflows));
}

net::Async<Response> api_runs_environments(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<EnvironmentsQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  const auto days = days_param(query->value.days);
  auto environments = state->storage->list_run_environments(window_start(state->clock->wall(), days));
  if (!environments.ok()) co_return Response::json(500, R"({"error":"Failed to load environments"})");
  co_return Response::json(200, storage::environments_compact(*environments));
}

net::Async<Response> api_dashboard_layout(dashboard::Call<> call) {
  const dashboard::SettingsBody body = [](const config::Velmora& doc) {
    const auto& layout = doc.project_settings.dashboard_layout;
    common::Json j = common::Json::object();
    // A layout that was never set or is empty goes out as null, not as an empty object.
    j["layout"] = layout.empty() ? common::Json(nullptr) : config::to_json(layout);
    return common::compact(j);
  };
  // Awaited here rather than returned onward, so that `body` stays alive in this coroutine's frame
  // until the response is made.
  co_return co_await dashboard::serve_settings_body(call, body);
}

}  // namespace analytics
