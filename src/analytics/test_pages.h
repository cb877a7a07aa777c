// The history routes of the test pages: the failing tests of the newest run with their
// failure streaks, the test catalog and one test's history, the requirement matrix, the
// workflow and environment pickers and the dashboard layout. They run in the frame of
// analytics/history_frame.h; the lists and the layout answer on the request's thread, the
// rest on the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/refusal.h"
#include "report/cross_run.h"
#include "storage/run_storage.h"

namespace analytics {

struct LastRunFailure {
  std::string key;
  std::string file;
  std::string title;  // the row's title path
  std::string project;
  std::uint32_t streak = 1;
  bool fresh = true;
  bool operator==(const LastRunFailure&) const = default;
};

struct LastRunFailures {
  std::string run_id;
  std::uint32_t total_failing = 0;
  std::vector<LastRunFailure> failures;
  bool operator==(const LastRunFailures&) const = default;
};

// A run's rows, or none when the run cannot be read.
using RowLoader = std::function<report::SharedRows(const storage::RunStub&)>;

// The "unexpected" tests of the newest run that loads (within `days` days of `now` when
// given), each with the number of consecutive readable runs, newest first, that it failed
// in. New failures first, then by streak descending, title path, key.
LastRunFailures last_run_failures_of(const std::vector<storage::RunStub>& stubs, std::optional<std::uint32_t> days,
                                     const RowLoader& load, common::time_text::TimePoint now);

common::Json to_json(const LastRunFailures& failures);

}  // namespace analytics

namespace analytics {

struct StabilityQuery;
struct CatalogQuery;
struct TestHistoryQuery;

// The routes' work after the session gate, on the calling thread.
net::OrRefusal<net::Response> runs_last_failures(const dashboard::AppState& state, const StabilityQuery& query);
net::OrRefusal<net::Response> catalog(const dashboard::AppState& state, const CatalogQuery& query);
net::OrRefusal<net::Response> catalog_history(const dashboard::AppState& state, const TestHistoryQuery& query);
net::OrRefusal<net::Response> requirements(const dashboard::AppState& state, const CatalogQuery& query);

dashboard::CallFn<> api_runs_last_failures;
dashboard::CallFn<> api_catalog;
dashboard::CallFn<> api_catalog_history;
dashboard::CallFn<> api_requirements;
dashboard::CallFn<> api_runs_workflows;
dashboard::CallFn<> api_runs_environments;
dashboard::CallFn<> api_dashboard_layout;

}  // namespace analytics
