// The Playwright test command of one test step.
//
// `RunConfig` describes the step (built by the run pipeline for each workflow step and by
// the terminal test run); `build_test_command` turns it into the process to start and
// names the file where Playwright's JSON report will appear. The selection arguments
// (config, projects, title filter) are shared with the terminal's list and UI commands,
// and `unquote_filter` with the pytest command. Pure apart from reading the project
// settings when a package.json script is named; any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "executor/task_spec.h"

namespace runner {

// The step report's file name inside the step's output folder.
inline constexpr std::string_view kJsonReportName = ".playwright-json-result.json";

struct RunConfig {
  std::filesystem::path project_dir;    // the working directory and the settings' key
  std::filesystem::path out_dir;        // receives the JSON report, html-report/, test-results/
  std::vector<std::string> files;       // placed last, in order
  std::optional<std::string> projects;  // Playwright project names separated by ","
  std::optional<std::string> grep;
  std::optional<std::filesystem::path> config;
  std::optional<std::string> script;  // a package.json script that runs the tests
  std::optional<std::uint32_t> workers;
  std::optional<std::uint32_t> retries;
  std::unordered_map<std::string, std::string> env;  // the step's variables
  bool headed = false;
  bool debug = false;
  bool update_snapshots = false;
};

// The command and the path of the JSON report it writes (`out_dir`/kJsonReportName). The
// step's variables pass the blocked-key filter; CI defaults to "true"; the report
// variables come last, so a step cannot redirect the reports.
std::pair<executor::TaskSpec, std::filesystem::path> build_test_command(const RunConfig& config);

// "--config" PATH, "--project" NAME for each comma-separated piece (trimmed, empty ones
// kept), "--grep" FILTER (unquoted); each only when set.
std::vector<std::string> common_args(const RunConfig& config);

// The printable command line of a step's process: the program and each argument, joined
// by single spaces; a word holding JavaScript white space or a double quote is written as
// a JSON string literal, every other word as it is.
std::string format_command(const executor::TaskSpec& spec);

// The filter trimmed of JavaScript white space and without one pair of enclosing quotes
// ("..." or '...') when the inner text holds no further quote of that kind.
std::string unquote_filter(std::string_view filter);

}  // namespace runner
