// The two plain history routes: the run list with its weak entity tag, and one run.
//
// GET /api/runs answers the stored runs' summaries oldest first as one compact JSON array,
// with ETag and "Cache-Control: private, no-cache"; an If-None-Match equal to the tag byte
// for byte answers 304 without a body. GET /api/runs/{id} answers the stored run with
// every result's attachments removed, or 404 {"error": "Not found"}. Both read storage
// on the blocking pool behind the session gate (analytics::off_pool), but for the run
// list's answers that the head of the selection gives alone, answered from memory on the
// I/O thread while the storage knows that head.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/history_frame.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "report/saved_run.h"
#include "storage/run_storage.h"

namespace analytics {

inline constexpr std::string_view kFailedToLoadRuns = "Failed to load runs";
inline constexpr std::string_view kFailedToLoadRun = "Failed to load run";
inline constexpr std::string_view kNotFound = "Not found";
inline constexpr std::string_view kRunListCacheControl = "private, no-cache";

// The run list's weak tag, W/"<workflow>-<env>-<count>-<last id>-<html><allure>", from the head
// of the listed summaries or from the list.
std::string run_list_head_etag(const RunsQuery& query, const storage::RunListHead& head);
std::string run_list_etag(const RunsQuery& query, const std::vector<report::RunSummary>& list);

// Whether a text may stand in a header value: no control byte (below 0x20 except TAB,
// and 0x7F); bytes from 0x80 up pass.
bool fits_header_value(std::string_view text);

// The answers of the two routes for a decoded query (the work off_pool runs). The run
// list compares `if_none_match` when given, against the tag storage makes from the head of
// the selection alone; a full answer for a request whose `accept_encoding` takes gzip comes
// compressed, from the answer kept for its tag when there is one. The detail answers 404
// for an unknown id.
net::OrRefusal<net::Response> run_list(const dashboard::AppState& state, const RunsQuery& query,
                                       const std::optional<std::string>& if_none_match,
                                       const std::optional<std::string>& accept_encoding = std::nullopt);
net::OrRefusal<net::Response> run_detail(const dashboard::AppState& state, std::string_view id);

dashboard::CallFn<> api_runs;
// The run list's step from memory (net::MemoryFn): the 304, or the compressed answer kept
// for the tag, while the storage knows the head of the selection without reading (see
// storage::RunStorage::known_run_list_head); nothing otherwise, and api_runs answers.
net::MemoryFn<dashboard::AppState, config::User> run_list_from_memory;
dashboard::CallFn<> api_run_detail;

}  // namespace analytics
