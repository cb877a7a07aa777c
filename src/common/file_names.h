// The names of the files and folders that the program keeps in a project's report folder:
// the only place they are spelled. Everything else builds these paths through the
// functions below or names the constants.
//
//   <report dir>/<run id>/          run.json, run-head.json, run-rows.digest, steps.json,
//                                   html-report/, allure-report/
//   <report dir>/_releases/<id>/    release.json
//   <report dir>/_audit/            events.jsonl
//   <report dir>/_archive/          <run id>.zip
//   <report dir>/_running/          one mark per executing run
//   <report dir>/                   runs.db (with -wal and -shm), queue.json
//
// Pure path arithmetic: nothing here touches the disk. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace common {

namespace fs = std::filesystem;

// In a run folder.
inline constexpr std::string_view kRunRecord = "run.json";
inline constexpr std::string_view kStepsRecord = "steps.json";
// The file storage's copy of what a run listing needs of run.json (report::RunHead).
inline constexpr std::string_view kRunHead = "run-head.json";
// The file storage's digest of a run's per-test rows (storage/files_digest.h).
inline constexpr std::string_view kRunRows = "run-rows.digest";
inline constexpr std::string_view kHtmlReport = "html-report";
inline constexpr std::string_view kAllureReport = "allure-report";
// In a run's html-report folder: the report of a single step, or one folder per step
// whose name begins with this prefix.
inline constexpr std::string_view kReportIndex = "index.html";
inline constexpr std::string_view kStepReportPrefix = "step-";
// In a step's report folder: the step's results as JSON.
inline constexpr std::string_view kStepResults = "results.json";

// In the report folder. Run ids never take these names (nor any name beginning with "_").
inline constexpr std::string_view kReleasesDir = "_releases";
inline constexpr std::string_view kAuditDir = "_audit";
inline constexpr std::string_view kArchiveDir = "_archive";
inline constexpr std::string_view kRunningDir = "_running";
inline constexpr std::string_view kDatabase = "runs.db";
inline constexpr std::string_view kDatabaseWal = "runs.db-wal";
inline constexpr std::string_view kDatabaseShm = "runs.db-shm";
inline constexpr std::string_view kQueue = "queue.json";

// In a release folder and in the audit folder.
inline constexpr std::string_view kReleaseRecord = "release.json";
inline constexpr std::string_view kAuditLog = "events.jsonl";
// The extension of an archived run.
inline constexpr std::string_view kArchiveExtension = ".zip";

inline fs::path run_dir(const fs::path& report_dir, std::string_view run_id) {
  return report_dir / std::string(run_id);
}
inline fs::path run_record(const fs::path& report_dir, std::string_view run_id) {
  return run_dir(report_dir, run_id) / kRunRecord;
}
inline fs::path steps_record(const fs::path& report_dir, std::string_view run_id) {
  return run_dir(report_dir, run_id) / kStepsRecord;
}
inline fs::path html_report_dir(const fs::path& report_dir, std::string_view run_id) {
  return run_dir(report_dir, run_id) / kHtmlReport;
}
inline fs::path allure_report_dir(const fs::path& report_dir, std::string_view run_id) {
  return run_dir(report_dir, run_id) / kAllureReport;
}
inline fs::path releases_dir(const fs::path& report_dir) { return report_dir / kReleasesDir; }
inline fs::path release_dir(const fs::path& report_dir, std::string_view release_id) {
  return releases_dir(report_dir) / std::string(release_id);
}
inline fs::path release_record(const fs::path& report_dir, std::string_view release_id) {
  return release_dir(report_dir, release_id) / kReleaseRecord;
}
inline fs::path audit_dir(const fs::path& report_dir) { return report_dir / kAuditDir; }
inline fs::path audit_log(const fs::path& report_dir) { return audit_dir(report_dir) / kAuditLog; }
inline fs::path archive_dir(const fs::path& report_dir) { return report_dir / kArchiveDir; }
inline fs::path archived_run(const fs::path& report_dir, std::string_view run_id) {
  return archive_dir(report_dir) / (std::string(run_id) + std::string(kArchiveExtension));
}
inline fs::path running_dir(const fs::path& report_dir) { return report_dir / kRunningDir; }
inline fs::path database(const fs::path& report_dir) { return report_dir / kDatabase; }

}  // namespace common
