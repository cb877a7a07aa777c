/*
 * Groups the failed test rows of a day window by a normalised form of the first line of their
 * error message, and writes the result as a JSON answer. The route handler decodes the query and
 * hands the work to query_answer; that work loads the window's runs, has storage pass their rows
 * to one counting callback, then sorts and cuts the groups. Runs, groups and tests are referred to
 * by position while counting, because the vectors holding them still grow. Run ids are filled in
 * after the last row.
 */
#include "analytics/error_groups.h"

#include <algorithm>
#include <unordered_map>

#include "analytics/history_frame.h"
#include "analytics/test_stats.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "common/regex.h"
#include "common/text_hash.h"
#include "common/utf8.h"
#include "dashboard/app_state.h"
#include "report/record_schema.h"
#include "report/text_clean.h"

// Written only, as the error groups answer (its keys sorted when written).
OMBRIX_WRITTEN_FIELDS(analytics::ErrorGroupTest,
                      std::make_tuple(field("key", &R::key), field("title", &R::title), field("file", &R::file),
                                      field("project", &R::project), field("lastRunId", &R::lastRunId),
                                      field("occurrences", &R::occurrences)));
OMBRIX_TS_ANSWER(analytics::ErrorGroupTest, ErrorGroupTest);

OMBRIX_WRITTEN_FIELDS(analytics::ErrorGroup, std::make_tuple(field("pattern", &R::pattern), field("count", &R::count),
                                                             field("tests", &R::tests, 0, ByTable{})));
OMBRIX_TS_ANSWER(analytics::ErrorGroup, ErrorGroup);

namespace analytics {
namespace {

// Cuts at the first LF and drops one CR before it, so "a\r\nb" gives "a". Text without an LF comes
// back whole, a trailing CR included. The result is a view into `message` and lives no longer than
// it.
std::string_view first_line(std::string_view message) {
  const auto lf = message.find('\n');
  if (lf == std::string_view::npos) return message;
  std::string_view line = message.substr(0, lf);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// The first `max` code points of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t max) {
  // `pos` advances by whole code points, so the cut never falls inside a multi-byte sequence.
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max && pos < text.size(); ++n) common::next_code_point(text, pos);
  return text.substr(0, pos);
}

}  // namespace

// The order of the replacements matters. RE_PATH needs the line number that RE_LINE_COL would
// remove, and an id such as "deadbeef1234" would become "deadbeefN" if digits went first, which
// RE_HEX_ID no longer matches. For example "at /app/login.ts:120:15 id 9f8e7d6c5b after 5000 ms"
// becomes "at <path> id <id> after N ms".
std::string normalize_error_message(std::string_view line) {
  std::string text = report::strip_ansi(line);
  text = common::replace_all(common::compiled<RE_PATH>(), text, "<path>");
  text = common::replace_all(common::compiled<RE_LINE_COL>(), text, "");
  text = common::replace_all(common::compiled<RE_HEX_ID>(), text, "<id>");
  text = common::replace_all(common::compiled<RE_DIGITS>(), text, "N");
  // Rejoining the words with single blanks also trims both ends; a line of white space alone gives
  // an empty pattern.
  std::string joined;
  for (std::string_view word : common::js_split_words(text)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  // The cut comes last, so the limit counts replaced text, and messages that differ only beyond it
  // share a group.
  return std::string(first_chars(joined, kMaxPatternChars));
}

// One pass over the rows fills the slots, a second step resolves run ids and sorts. The pointers
// in `runs` are read again after the visit, so they must stay valid for the whole call.
common::Result<std::vector<ErrorGroup>> group_errors(const storage::RunStorage& storage,
                                                     const std::vector<const storage::RunStub*>& runs) {
  struct Slot {
    ErrorGroup group;
    // Of each test, in the order of group.tests: the last run it failed in.
    std::vector<std::size_t> last_run;
    // The place of a test in group.tests, by the storage's key number where it gives one.
    std::unordered_map<std::uint32_t, std::size_t> by_number;
    // The same for rows that carry no key number, looked up by the key text.
    common::TextMap<std::size_t> by_key;
  };
  // The maps below hold indexes into this vector, not references, which would dangle when it
  // grows.
  std::vector<Slot> slots;
  common::TextMap<std::size_t> slot_of_pattern;
  // Failing tests repeat their messages from run to run: each distinct first line is
  // normalised once per computation and names its group from then on (none where its
  // pattern is empty).
  common::TextMap<std::optional<std::size_t>> slot_of_line;
  // `run` is a position in `runs`. The callback changes the slots and maps by reference, so what
  // it learns from one row serves the next.
  auto count = [&](std::size_t run, const storage::TestRowView& row) {
    if (row.status != "unexpected" || !row.error_message) return;
    const std::string_view line = first_line(*row.error_message);
    auto known = slot_of_line.find(line);
    if (known == slot_of_line.end()) {
      // The lookup above uses the raw bytes; decoding happens only for a new line and gives the
      // valid UTF-8 that first_chars needs.
      std::string pattern = normalize_error_message(common::decode_lossy(line));
      std::optional<std::size_t> slot;
      if (!pattern.empty()) {
        // slots.size() is the index the new slot will get, so it has to be read before
        // emplace_back. Different lines with one pattern find the same slot here.
        const auto [it, added] = slot_of_pattern.try_emplace(pattern, slots.size());
        if (added) slots.emplace_back().group.pattern = std::move(pattern);
        slot = it->second;
      }
      // An empty pattern is remembered as none too, so its line is not normalised again.
      known = slot_of_line.emplace(std::string(line), slot).first;
    }
    // A row whose pattern is empty counts in no group.
    if (!known->second) return;
    // The reference is taken after the last possible growth of `slots` in this call, so it holds
    // to the end of the callback.
    Slot& s = slots[*known->second];
    ++s.group.count;
    // The position a new test will take. The maps record it before the push_back below, so a row
    // that is new in its map must reach that push_back.
    const std::size_t next = s.group.tests.size();
    std::optional<std::size_t> at;
    if (row.key_number) {
      const auto [it, added] = s.by_number.try_emplace(*row.key_number, next);
      if (!added) at = it->second;
    } else if (const auto it = s.by_key.find(row.key); it != s.by_key.end()) {
      at = it->second;
    } else {
      s.by_key.emplace(std::string(row.key), next);
    }
    if (at) {
      // The latest visited row wins, while title, file and project stay those of the test's first
      // row.
      s.last_run[*at] = run;
      ++s.group.tests[*at].occurrences;
      return;
    }
    // `last_run` and `group.tests` grow together; an index into one must be valid in the other.
    s.last_run.push_back(run);
    // The last run's id is filled in once every row is counted.
    s.group.tests.push_back({common::decode_lossy(row.key), common::decode_lossy(row.title_path),
                             common::decode_lossy(row.file), common::decode_lossy(row.project), std::string(), 1});
  };
  auto st = storage.visit_test_rows(runs, storage::RowSelection::kFailedWithMessage, count);
  // A failed visit discards the partial counts.
  if (!st.ok()) return std::move(st).error();
  std::vector<ErrorGroup> out;
  out.reserve(slots.size());
  for (Slot& slot : slots) {
    for (std::size_t t = 0; t < slot.group.tests.size(); ++t) {
      slot.group.tests[t].lastRunId = runs[slot.last_run[t]]->id;
    }
    out.push_back(std::move(slot.group));
  }
  // Each slot has its own pattern, so the order is total: counts 3, 7, 3 come out as 7, then both
  // 3s by pattern.
  std::stable_sort(out.begin(), out.end(), [](const ErrorGroup& x, const ErrorGroup& y) {
    if (x.count != y.count) return x.count > y.count;
    return x.pattern < y.pattern;
  });
  return out;
}

}  // namespace analytics

namespace analytics {

inline constexpr std::int64_t kDefaultGroupsLimit = 15;
inline constexpr std::int64_t kMaxGroupsLimit = 100;

net::OrRefusal<net::Response> runs_errors(const dashboard::AppState& state, const ErrorGroupsQuery& q) {
  const std::uint32_t days = days_param(q.days);
  // bounded_int returns at least 1, so the cast cannot wrap: "500" gives 100, a missing limit 15.
  const auto limit = static_cast<std::size_t>(bounded_int(q.limit, kDefaultGroupsLimit, kMaxGroupsLimit));
  // `window` owns the stubs that `ordered` points to and must outlive the group_errors call.
  auto window =
      analytics::load_window(*state.storage, days, workflow_filter(q.workflow), env_filter(q.env), state.clock->wall());
  if (!window.ok()) return storage_failure(window.error());
  auto groups = analytics::group_errors(*state.storage, window->ordered);
  if (!groups.ok()) return storage_failure(groups.error());
  // Keys in ascending byte order; the groups written straight into the text.
  std::string body;
  report::JsonOut w(body, false);
  w.open_object();
  w.key("groups");
  w.open_array();
  // The limit cuts only the written list; with 40 groups and a limit of 15, totalGroups still says
  // 40.
  for (std::size_t i = 0; i < groups->size() && i < limit; ++i) {
    w.item();
    report::write_sorted_record(w, (*groups)[i]);
  }
  w.close_array();
  common::SortedJson summary;
  summary["totalGroups"] = groups->size();
  summary["days"] = days;
  summary["workflow"] = workflow_echo(q.workflow);
  w.key("summary");
  // The summary is already JSON text, so it goes in raw; a string write would quote it.
  w.raw(common::compact(summary));
  w.close_object();
  return net::Response::json(200, std::move(body));
}

net::Async<net::Response> api_runs_errors(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<ErrorGroupsQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  // The work owns its query and a share of the state, so it does not depend on the request.
  QueryWork work = [state, q = std::move(query->value)] { return runs_errors(*state, q); };
  co_return query_answer(work);
}

}  // namespace analytics
