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

#include "config/settings_words.h"
#include "runner/test_command.h"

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

// The missing-report explanation for the runtime (kPython names the JUnit report; any
// other runtime the Playwright JSON report), with the exit code or "ended without an
// exit code".
std::string missing_report_hint(config::Runtime runtime, std::optional<std::int32_t> exit_code);

// missing_report_hint for a step that left no report, or none when no report could have
// been written: a Playwright step that names a config file which does not exist (resolved
// against the project folder, as Playwright resolves it) stops before any reporter runs,
// and Playwright's own message in the log says why.
std::optional<std::string> missing_report_hint_for(const RunConfig& step, config::Runtime runtime,
                                                   std::optional<std::int32_t> exit_code);

// Appends the explanation of a step or run that selected no tests (forbid_only_hint of the
// log, else focused_test_hint of the project) unless the log already holds it: a workflow
// or ad-hoc run's log holds its steps' logs, and the step that selected nothing has
// explained it there.
void append_no_tests_hint(std::string& log, const std::filesystem::path& project_dir);

}  // namespace runner
