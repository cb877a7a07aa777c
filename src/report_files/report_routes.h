// The report-file routes of a dashboard: a run's steps and their tests, the CSV export of
// its results, the time-limited serving of its HTML and Allure reports, and the download of
// a report folder as a ZIP archive.
//
// Every route needs a session of this project, any role: its row declares that gate and the
// router runs it, except the serving of report files, whose row is open to anyone because a
// report's manifest is; every other file it serves checks the session itself
// (dashboard::require_auth). They run in the request's task; only the reads of served
// report files go to the blocking pool. The active-report map of AppState opens a run's
// report files for a time: activation adds or refreshes an entry, every serving request
// and download sweeps expired entries before it looks one up, and the map never holds more
// than kMaxActiveReports entries. Nothing here writes a stored run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dashboard/router.h"
#include "net/async.h"
#include "net/refusal.h"
#include "report/report.h"

namespace report_files {

inline constexpr std::size_t kMaxActiveReports = 10;

// One test of a step report, flattened. `attachments` is never written to JSON.
struct StepTest {
  std::string key;
  std::string file;
  std::vector<std::string> suite;
  std::string title;
  std::string project;
  std::string status;
  std::int64_t duration_ms = 0;
  std::vector<std::string> errors;
  std::vector<std::string> tags;
  std::vector<report::Attachment> attachments;
};

// The step results file ("results.json" of a step folder) read as a report; none when it
// is missing, unreadable, not UTF-8 or not a report.
std::optional<report::Report> read_step_results(const std::filesystem::path& file);
// One StepTest per test of the report, in walk order; equal keys all stay.
std::vector<StepTest> flatten_step_tests(const report::Report& report);
common::Json to_json(const StepTest& test);

// The spreadsheet-safe form of one CSV cell: the formula guard, then CSV quoting.
std::string csv_cell(std::string_view text);
// The tags that begin with `prefix`, in tag order; none for an empty prefix.
std::vector<std::string> testcase_id(const std::vector<std::string>& tags, std::string_view prefix);
// ASCII letters, digits, "-", "." and "_" kept; every other character (one per code point)
// becomes "_".
std::string safe_file_name(std::string_view text);

// The requested relative path resolved inside `folder`: its canonical path, or 403 when it
// leaves the folder (lexically or through a link) and 404 when it does not exist.
net::OrRefusal<std::filesystem::path> locate(const std::filesystem::path& folder, std::string_view requested);
// The located file as a cacheable answer (content type from the requested path); a folder
// answers the router's not-found signal.
net::Async<net::Response> send_report_file(const net::Headers& request_headers, std::filesystem::path file,
                                           std::string requested);

dashboard::CallFn<> api_report_steps;
dashboard::CallFn<> api_report_step_tests;
dashboard::CallFn<> api_export_csv;
dashboard::CallFn<> api_activate_report;
dashboard::CallFn<> api_deactivate_report;
dashboard::CallFn<> api_active_reports;
dashboard::CallFn<> api_serve_report_file;
dashboard::CallFn<> api_serve_allure_file;
dashboard::CallFn<> api_download_report;

}  // namespace report_files
