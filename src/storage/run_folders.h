// Run folders and run ids.
//
// Every run owns one folder directly under the report folder, named by its run id: the
// UTC time of allocation as "%Y-%m-%d_%H-%M-%S", with "_2", "_3", ... when an earlier run
// took the same second. The report folder also holds "_releases", "_audit", "_archive",
// "runs.db" (with "-wal" and "-shm") and "queue.json"; is_run_id refuses every such name,
// so no stored record can make a path of the storage point at them.
//
// Allocation is safe between threads and processes: creating the folder is the test that
// the name is free. The discard functions never report errors (false on any failure) and
// only ever remove a real folder lying directly in the report folder.
//
// A folder made for a run has one owner until the run ends: the RunFolder that allocation
// hands out. It keeps the folder, discards it or seals it, and gives up a folder that it
// was told none of on every path out, so that no error leaves an unowned folder behind.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/time_text.h"
#include "secrets/redact.h"
#include "storage/interrupted_runs.h"

namespace storage {

struct RunDir {
  std::string id;
  std::filesystem::path path;
};

// Creates the report folder (and its missing ancestors, mode 0700) when missing, then the
// run folder (mode 0700) of the first free name for the time `now`.
common::Result<RunDir> make_run_id(const std::filesystem::path& report_dir, common::time_text::TimePoint now);

// The time a run-id-shaped text of exactly 19 characters ("%Y-%m-%d_%H-%M-%S") names,
// read as UTC; nothing when the shape or the date is not valid, or the time lies outside
// the range of a time point.
std::optional<common::time_text::TimePoint> parse_run_id_time(std::string_view text);

// True when the text can name a run folder: not empty, not "." or "..", no "/", "\", ":"
// or NUL, not beginning with "_" and not a reserved name of the report folder.
bool is_run_id(std::string_view text);
// The refusal of an id that is not a run id: "Invalid run id "<id>"".
common::Error invalid_run_id_error(std::string_view id);

// The run history is its owner's alone: what the storage creates in the report folder is
// made 0700 (folders) and 0600 (files) at once. This takes group and other access off what
// an older version or another tool left open: the report folder itself, "_running",
// "_archive" and "_audit" become 0700, "runs.db" with its "-wal" and "-shm" and the audit
// log 0600. It creates nothing and ignores failures; every opening of a storage calls it.
void restrict_report_dir(const std::filesystem::path& report_dir);

// Whether anything but folders lies anywhere below `folder` (links are not followed).
common::Result<bool> holds_a_file(const std::filesystem::path& folder);

// Removes a run folder that holds nothing but folders, when it lies directly in the
// report folder (both resolved). True when it was removed.
bool discard_unstarted_run_dir(const std::filesystem::path& report_dir, const std::filesystem::path& run_dir);
// Removes a run folder (never a link) lying directly in the report folder, whatever it
// holds. True when it was removed.
bool discard_unrecorded_run_dir(const std::filesystem::path& report_dir, const std::filesystem::path& run_dir);

// The folder of one run, from its allocation until the run ends; made by
// RunStorage::allocate_run_dir and persist_cli_run. It ends in one of three ways:
//   - keep(): the run was recorded (or its folder is handled otherwise); it stays as it is;
//   - discard(): the run must not be kept; the folder goes, whatever it holds;
//   - neither, when the handle ends (an error on the way): the run was abandoned. The
//     folder is sealed, then removed when it holds nothing but folders; one that holds
//     files stays, sealed, for its owner to look at.
// While the handle lives the run may hold its executing mark, which goes after the
// folder was given up (a server killed in between leaves the mark to the next start).
// Moved, not copied; one thread at a time.
class RunFolder {
 public:
  // A folder of the first free name for `now` (make_run_id), open.
  static common::Result<RunFolder> allocate(const std::filesystem::path& report_dir, common::time_text::TimePoint now);

  RunFolder(RunFolder&& other) noexcept;
  RunFolder& operator=(RunFolder&& other) noexcept;
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder();

  const std::string& id() const { return id_; }
  const std::filesystem::path& path() const { return path_; }

  // Marks the run as executing (ExecutingRun: the mark named by the run id, its work
  // folder this folder) until the handle ends; whether the mark is held.
  bool mark_executing(std::string_view label);
  // The redactor seal() masks with, also when the folder is abandoned; it outlives the
  // handle and may learn more secrets meanwhile. Without one a seal masks nothing and
  // only closes the folder to others.
  void mask_with(const secrets::Redactor& redactor);
  // Seals the folder (runner::seal_run_folder); the lines for the run's log. Once the
  // run's processes have ended; the folder stays open.
  std::vector<std::string> seal() const;
  // The folder stays: nothing is removed when the handle ends.
  void keep();
  // The folder is removed whatever it holds (discard_unrecorded_run_dir); true when it
  // was. Nothing more is done with it when the handle ends.
  bool discard();

 private:
  RunFolder(std::filesystem::path report_dir, RunDir dir);
  // An open folder's end when the handle goes or is replaced, as above.
  void abandon();

  std::filesystem::path report_dir_;
  std::string id_;
  std::filesystem::path path_;
  bool open_ = true;                             // neither kept nor discarded
  const secrets::Redactor* redactor_ = nullptr;  // not owned; null until mask_with
  ExecutingRun executing_;                       // ends after the folder's own end
};

// "html-report" holds "index.html" or an entry whose name begins with "step-".
bool html_report_exists(const std::filesystem::path& run_dir);
// "allure-report/index.html" exists in the run folder.
bool allure_report_exists(const std::filesystem::path& run_dir);

// The two report checks of the default operations has_html_report and has_allure_report,
// for many runs of one report folder: the folder is opened once and every check walks
// only the path below it (the run list checks both reports of every run it lists). When
// the folder cannot be opened the checks fall back to full paths, with the same answers.
class RunFolderProbe {
 public:
  explicit RunFolderProbe(const std::filesystem::path& report_dir);
  ~RunFolderProbe();
  RunFolderProbe(const RunFolderProbe&) = delete;
  RunFolderProbe& operator=(const RunFolderProbe&) = delete;

  // False for an id that fails is_run_id.
  bool has_html_report(std::string_view run_id) const;
  bool has_allure_report(std::string_view run_id) const;

 private:
  std::string run_path(std::string_view run_id) const;

  std::string report_dir_;
  int dir_fd_;
};

// Copies <output>/html-report to <run>/html-report unless the source is missing or the
// target exists; failures are dropped.
void copy_playwright_report(const std::filesystem::path& output_dir, const std::filesystem::path& run_dir);

}  // namespace storage
