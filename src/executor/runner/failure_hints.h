// Plain-English explanations appended to a step's log for the three outcomes users most
// often misread: Playwright refusing a focused test because CI is set, a focused test
// that hides every other test, and a step that left no readable report.
//
// Each hint is fixed text (with the hits or the exit filled in) that begins with a
// newline, so that it stands apart from the output above it. The focused-test search is
// bounded (at most three hits, at most 4000 spec files read, no dependency, result,
// report, archive or version-control folders, no folder visited twice), so it ends on any
// tree. Only the given paths are read; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace runner {

inline constexpr std::size_t kMaxFocusedHits = 3;
// More than this many spec files read ends the search.
inline constexpr std::size_t kMaxSpecFilesRead = 3999;

// The forbid-only explanation when the log, lower-cased, mentions "forbidonly".
std::optional<std::string> forbid_only_hint(std::string_view log);

// The focused-test explanation, naming up to three "<relative path>:<line>" hits of
// "test.only(" or "test.describe.only(" outside comments in the project's
// *.spec.js, *.spec.ts, *.test.js and *.test.ts files; nothing without hits.
std::optional<std::string> focused_test_hint(const std::filesystem::path& project_dir);

// The missing-report explanation for the runtime ("python" names the JUnit report; any
// other runtime the Playwright JSON report), with the exit code or "ended without an
// exit code".
std::string missing_report_hint(std::string_view runtime, std::optional<std::int32_t> exit_code);

}  // namespace runner
