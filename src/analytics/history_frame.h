// The frame every history route of a project dashboard shares: the query records, the
// reading and bounding of numbers, the two reserved filter values, the day window, the
// run filter of the analyses, and the running of the query work on the blocking pool
// behind the session gate.
//
// A history handler runs on the blocking pool for the caller its row's gate admitted; it
// decodes its query record (a record that cannot be decoded answers 400 with the decoder's
// message as plain text) and answers what its work makes (`query_answer`). Everything here
// may be called from any thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "common/record.h"
#include "common/time_text.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/query.h"
#include "net/refusal.h"
#include "report/saved_run.h"
#include "storage/run_storage.h"

namespace analytics {

// Query records: every field an optional text named as its query key.
struct RunsQuery {
  std::optional<std::string> workflow;
  std::optional<std::string> env;
};
struct DiffQuery {
  std::optional<std::string> a;
  std::optional<std::string> b;
};
struct BaselineQuery {
  std::optional<std::string> ref;
  std::optional<std::string> env;
};
struct TestStatsQuery {
  std::optional<std::string> days;
  std::optional<std::string> workflow;
  std::optional<std::string> minRuns;
  std::optional<std::string> limit;
  std::optional<std::string> env;
};
struct ErrorGroupsQuery {
  std::optional<std::string> days;
  std::optional<std::string> workflow;
  std::optional<std::string> limit;
  std::optional<std::string> env;
};
struct StabilityQuery {
  std::optional<std::string> days;
  std::optional<std::string> workflow;
  std::optional<std::string> env;
};
struct CatalogQuery {
  std::optional<std::string> days;
  std::optional<std::string> env;
};
struct TestHistoryQuery {
  std::optional<std::string> key;
  std::optional<std::string> env;
  std::optional<std::string> limit;
};
struct EnvironmentsQuery {
  std::optional<std::string> days;
};

// The workflow value that selects runs without a workflow, and the env value that
// selects runs of the empty environment; both reach storage as "".
inline constexpr std::string_view kNoWorkflow = "__none__";
inline constexpr std::string_view kDefaultEnv = "__default__";

// The analyses' filters: absent or empty is no filter, the reserved value is "", any
// other text is itself.
std::optional<std::string> workflow_filter(const std::optional<std::string>& workflow);
std::optional<std::string> env_filter(const std::optional<std::string>& env);

// net::query_int bounded to [1, upper]: a negative value reads 1, 0 and garbage the
// default.
std::int64_t bounded_int(const std::optional<std::string>& text, std::int64_t fallback, std::int64_t upper);

// The clamps the analyses share.
inline constexpr std::int64_t kDefaultDays = 30;
inline constexpr std::int64_t kMaxDays = 365;
std::uint32_t days_param(const std::optional<std::string>& text);

// The start of the window of `days` days before `now` as RFC 3339 UTC text ("+00:00").
std::string window_start(common::time_text::TimePoint now, std::uint32_t days);

// The `workflow` of an analysis summary: the query text when it is not empty, else null.
common::SortedJson workflow_echo(const std::optional<std::string>& workflow);

// The work of a history route: its answer, or a refusal.
using QueryWork = std::function<net::OrRefusal<net::Response>()>;

// A storage failure as the analyses answer it: 500 {"error": the error's text}.
net::Refusal storage_failure(const common::Error& error);

// The answer of `work`, run where its row runs (the blocking pool). Work that throws is
// logged as a failed blocking task and answers 500 with `failure` as the error text,
// {"error": "Internal server error"} when it is empty.
net::Response query_answer(const QueryWork& work, std::string_view failure = {});

}  // namespace analytics

namespace analytics {

// The runs of the last `days` days before `now` (all without `days`), as references into
// `runs` sorted by id (byte order, stable). A run is kept when its timestamp reads as
// RFC 3339 and that instant is not before now - days x 86400 s; others are dropped.
std::vector<const report::SavedRun*> filter_runs(const std::vector<report::SavedRun>& runs,
                                                 std::optional<std::uint32_t> days, common::time_text::TimePoint now);

// The same rule on (id, timestamp) pairs: the indexes of the kept items in id order.
// `id_of(i)` and `timestamp_of(i)` read item i of `count`.
using ItemText = std::function<std::string_view(std::size_t)>;
std::vector<std::size_t> filter_indexes(std::size_t count, const ItemText& id_of, const ItemText& timestamp_of,
                                        std::optional<std::uint32_t> days, common::time_text::TimePoint now);

// The runs of a day window as the row analyses take them: the storage's window (start
// as window_start gives it, the two filters as workflow_filter and env_filter give them),
// then filter_runs' rule; `ordered` points into `stubs` in id order.
struct WindowRuns {
  std::vector<storage::RunStub> stubs;
  std::vector<const storage::RunStub*> ordered;
};
common::Result<WindowRuns> load_window(const storage::RunStorage& storage, std::uint32_t days,
                                       const std::optional<std::string>& workflow,
                                       const std::optional<std::string>& env, common::time_text::TimePoint now);

}  // namespace analytics

OMBRIX_TABLE_RECORD(analytics::RunsQuery);
OMBRIX_TABLE_RECORD(analytics::DiffQuery);
OMBRIX_TABLE_RECORD(analytics::BaselineQuery);
OMBRIX_TABLE_RECORD(analytics::TestStatsQuery);
OMBRIX_TABLE_RECORD(analytics::ErrorGroupsQuery);
OMBRIX_TABLE_RECORD(analytics::StabilityQuery);
OMBRIX_TABLE_RECORD(analytics::CatalogQuery);
OMBRIX_TABLE_RECORD(analytics::TestHistoryQuery);
OMBRIX_TABLE_RECORD(analytics::EnvironmentsQuery);
