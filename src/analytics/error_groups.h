// Error groups over a day window: every failed test row's error text reduced to a
// pattern (the first line with paths, line and column suffixes, long hexadecimal ids and
// longer numbers replaced, white space collapsed, at most 200 characters); rows of one
// pattern form a group listing its tests in the order first met, groups ordered by how
// often they occurred.
//
// The expressions are compiled once per process on first use and then shared by every
// thread; one computation belongs to one request and one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "analytics/history_frame.h"
#include "common/error.h"
#include "common/json.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "storage/run_storage.h"

namespace analytics {

// The expressions in the order normalize_error_message applies them, with their
// replacements "<path>", "" (removed), "<id>" and "N". RE_PATH's class is every
// character but a colon and the JavaScript white space of common::is_js_trim_char;
// RE_HEX_ID's boundaries are ASCII word boundaries.
inline constexpr std::string_view RE_PATH =
    "[/\\\\][^\\t\\n\\x0B\\x0C\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}"
    "\\x{202f}\\x{205f}\\x{3000}\\x{feff}:]+\\.[a-zA-Z]+:[0-9]+(:[0-9]+)?";
inline constexpr std::string_view RE_LINE_COL = ":[0-9]+:[0-9]+";
inline constexpr std::string_view RE_HEX_ID = "(?<![A-Za-z0-9_])[0-9a-fA-F]{8,}(?![A-Za-z0-9_])";
inline constexpr std::string_view RE_DIGITS = "[0-9]{3,}";

inline constexpr std::size_t kMaxPatternChars = 200;

struct ErrorGroupTest {
  std::string key;
  std::string title;  // the first row's title path
  std::string file;
  std::string project;
  std::string lastRunId;
  std::uint32_t occurrences = 0;
};

struct ErrorGroup {
  std::string pattern;
  std::uint32_t count = 0;  // the sum of its tests' occurrences
  std::vector<ErrorGroupTest> tests;
};

// The pattern of one first line of an error message; possibly empty.
std::string normalize_error_message(std::string_view first_line);

// The groups of the failed rows of the window's runs (analytics::load_window's
// `ordered`), sorted by count descending, then pattern ascending; not cut.
common::Result<std::vector<ErrorGroup>> group_errors(const storage::RunStorage& storage,
                                                     const std::vector<const storage::RunStub*>& runs);

}  // namespace analytics

namespace analytics {

// The answer for a decoded query (the work off_pool runs).
net::OrRefusal<net::Response> runs_errors(const dashboard::AppState& state, const ErrorGroupsQuery& query);

// GET /api/runs/errors?days=&workflow=&limit=&env=
dashboard::CallFn<> api_runs_errors;

}  // namespace analytics
