/*
 * Implements the steps the history analyses share: query values become filters and bounded
 * numbers, a day window is loaded and ordered, and a piece of work is turned into a response. The
 * filters and the day count feed load_window, which asks storage for the window and then applies
 * the exact rule of filter_indexes to what came back. Functions that need the time take `now` as
 * an argument, so one request can use one instant throughout. The functions keep no state between
 * calls.
 */
#include "analytics/history_frame.h"

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <numeric>

#include "common/console.h"
#include "common/record_table.h"
#include "common/utf8.h"
#include "dashboard/access.h"
#include "net/blocking.h"

using common::field;

// In these tables the quoted text is the query key a client sends; changing it changes the route,
// while renaming the member does not.
OMBRIX_FIELDS(analytics::RunsQuery, std::make_tuple(field("workflow", &R::workflow), field("env", &R::env)));
OMBRIX_FIELDS(analytics::DiffQuery, std::make_tuple(field("a", &R::a), field("b", &R::b)));
OMBRIX_FIELDS(analytics::BaselineQuery, std::make_tuple(field("ref", &R::ref), field("env", &R::env)));
OMBRIX_FIELDS(analytics::TestStatsQuery,
              std::make_tuple(field("days", &R::days), field("workflow", &R::workflow), field("minRuns", &R::minRuns),
                              field("limit", &R::limit), field("env", &R::env)));
OMBRIX_FIELDS(analytics::ErrorGroupsQuery, std::make_tuple(field("days", &R::days), field("workflow", &R::workflow),
                                                           field("limit", &R::limit), field("env", &R::env)));
OMBRIX_FIELDS(analytics::StabilityQuery,
              std::make_tuple(field("days", &R::days), field("workflow", &R::workflow), field("env", &R::env)));
OMBRIX_FIELDS(analytics::CatalogQuery, std::make_tuple(field("days", &R::days), field("env", &R::env)));
OMBRIX_FIELDS(analytics::TestHistoryQuery,
              std::make_tuple(field("key", &R::key), field("env", &R::env), field("limit", &R::limit)));
OMBRIX_FIELDS(analytics::EnvironmentsQuery, std::make_tuple(field("days", &R::days)));

namespace analytics {
namespace {

// None and the empty text mean different things: none applies no filter, "" selects the items
// whose value is empty. With kNoWorkflow reserved, "" gives none, "__none__" gives "" and
// "nightly" gives "nightly".
std::optional<std::string> reserved_filter(const std::optional<std::string>& value, std::string_view reserved) {
  if (!value || value->empty()) return std::nullopt;
  if (*value == reserved) return std::string();
  return *value;
}

}  // namespace

std::optional<std::string> workflow_filter(const std::optional<std::string>& workflow) {
  return reserved_filter(workflow, kNoWorkflow);
}

std::optional<std::string> env_filter(const std::optional<std::string>& env) {
  return reserved_filter(env, kDefaultEnv);
}

// `upper` must be at least 1, as std::clamp is undefined when its bounds cross. With a fallback of
// 30 and an upper bound of 365, "400" gives 365 and "-3" gives 1.
std::int64_t bounded_int(const std::optional<std::string>& text, std::int64_t fallback, std::int64_t upper) {
  return std::clamp<std::int64_t>(net::query_int(text, fallback), 1, upper);
}

// The bounds 1 to kMaxDays make the narrowing cast lossless.
std::uint32_t days_param(const std::optional<std::string>& text) {
  return static_cast<std::uint32_t>(bounded_int(text, kDefaultDays, kMaxDays));
}

// A day is a fixed 86400 seconds, not a calendar day. Widening before the multiplication matters
// because 32 bits would wrap from 49711 days on.
std::string window_start(common::time_text::TimePoint now, std::uint32_t days) {
  return common::time_text::rfc3339_utc(now - std::chrono::seconds(std::int64_t{days} * 86400));
}

// Echoes the text as sent, so the reserved value appears as "__none__" and not as the "" that
// storage gets.
common::SortedJson workflow_echo(const std::optional<std::string>& workflow) {
  if (!workflow || workflow->empty()) return nullptr;
  return *workflow;
}

net::Refusal storage_failure(const common::Error& error) { return net::Refusal::internal(error.to_string()); }

// A refusal returned by the work is a normal answer and is not logged; only an exception reaches
// the log. The exception's text stays there, and the client sees `failure` or the standard text
// for 500.
net::Response query_answer(const QueryWork& work, std::string_view failure) {
  try {
    auto done = work();
    return done.ok() ? std::move(*done) : done.error().to_response();
  } catch (...) {
    common::err_line("  blocking task failed: " + common::exception_text(std::current_exception()));
  }
  if (failure.empty()) return net::Refusal::status(500).to_response();
  return net::Refusal::internal(std::string(failure)).to_response();
}

}  // namespace analytics

namespace analytics {

// Works on indexes and two readers, so saved runs and storage stubs share one rule. The sort calls
// `id_of` repeatedly, so its views must stay valid until the function returns.
std::vector<std::size_t> filter_indexes(std::size_t count, const ItemText& id_of, const ItemText& timestamp_of,
                                        std::optional<std::uint32_t> days, common::time_text::TimePoint now) {
  std::vector<std::size_t> kept;
  kept.reserve(count);
  // The 0 only fills in for a missing `days`; the cutoff is not read in that case.
  const auto cutoff = now - std::chrono::seconds(static_cast<std::int64_t>(days.value_or(0)) * 86400);
  for (std::size_t i = 0; i < count; ++i) {
    if (days) {
      const auto at = common::time_text::parse_rfc3339(timestamp_of(i));
      // With `days` of 1, a run exactly 86400 seconds old is kept and one a second older is
      // dropped. An unreadable timestamp drops a run only when `days` is given.
      if (!at || *at < cutoff) continue;
    }
    kept.push_back(i);
  }
  // Runs with equal ids keep their input order.
  std::stable_sort(kept.begin(), kept.end(), [&](std::size_t x, std::size_t y) { return id_of(x) < id_of(y); });
  return kept;
}

// The result points into `runs`, so it is valid only while that vector lives and is not
// reallocated.
std::vector<const report::SavedRun*> filter_runs(const std::vector<report::SavedRun>& runs,
                                                 std::optional<std::uint32_t> days, common::time_text::TimePoint now) {
  const auto kept = filter_indexes(
      runs.size(), [&](std::size_t i) -> std::string_view { return runs[i].id; },
      [&](std::size_t i) -> std::string_view { return runs[i].timestamp; }, days, now);
  std::vector<const report::SavedRun*> out;
  out.reserve(kept.size());
  for (std::size_t i : kept) out.push_back(&runs[i]);
  return out;
}

// Storage narrows by the start text and both filters; filter_indexes then compares parsed instants
// against a cutoff from the same `now` and `days`, and sorts by id.
common::Result<WindowRuns> load_window(const storage::RunStorage& storage, std::uint32_t days,
                                       const std::optional<std::string>& workflow,
                                       const std::optional<std::string>& env, common::time_text::TimePoint now) {
  auto stubs = storage.load_run_stubs_in_window(analytics::window_start(now, days), workflow, env);
  if (!stubs.ok()) return std::move(stubs).error();
  WindowRuns out;
  // The stubs move into their final place before any pointer to them is taken. Moving a WindowRuns
  // keeps `ordered` valid, since the vector's buffer moves along; a copy's `ordered` would still
  // point into the source.
  out.stubs = std::move(*stubs);
  const auto& list = out.stubs;
  const auto kept = filter_indexes(
      list.size(), [&](std::size_t i) -> std::string_view { return list[i].id; },
      [&](std::size_t i) -> std::string_view { return list[i].timestamp; }, days, now);
  out.ordered.reserve(kept.size());
  for (std::size_t i : kept) out.ordered.push_back(&list[i]);
  return out;
}

}  // namespace analytics
