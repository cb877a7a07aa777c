// Runs interrupted by the end of the server that executed them.
//
// While a run executes it holds a mark: a file in the report folder's "_running" folder
// that names the run (one line, for the console) and its work folder, locked (flock) by
// the executing process. The mark goes when the run ends. A mark whose lock can be taken
// at start-up was left by a process that died while the run executed: its work folder is
// removed and the run named in one console line. Nothing is run again.
//
// The work folder of a mark is removed only when it is one of two kinds: a run folder
// directly in the report folder whose run the storage has not recorded, or a run
// workspace (a folder named "ombrix-run-...", not a link). A recorded run is kept as it is.
// A mark may name no work folder: a run that was started but has made none yet.
//
// Any thread; a mark is used from one thread at a time.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fd.h"
#include "storage/run_storage_fwd.h"

namespace storage {

// The start of the workspace names whose folders an interrupted run's mark may remove.
inline constexpr std::string_view kRunWorkspacePrefix = "ombrix-run-";

class ExecutingRun {
 public:
  ExecutingRun() = default;
  // Marks a run as executing: `name` is the mark's file name (the run id, or the
  // workspace's folder name), `label` names the run in the console line. A mark that
  // cannot be written is left out (the run goes on without it).
  static ExecutingRun mark(const std::filesystem::path& report_dir, std::string_view name, std::string_view label,
                           const std::filesystem::path& work);
  ExecutingRun(ExecutingRun&& other) noexcept : file_(std::exchange(other.file_, {})), lock_(std::move(other.lock_)) {}
  ExecutingRun& operator=(ExecutingRun&& other) noexcept;
  ExecutingRun(const ExecutingRun&) = delete;
  ExecutingRun& operator=(const ExecutingRun&) = delete;
  // Removes the mark.
  ~ExecutingRun() { clear(); }
  void clear();
  // Whether the mark was written and is held.
  bool held() const { return !file_.empty(); }

 private:
  std::filesystem::path file_;  // empty when no mark is held
  common::Fd lock_;             // holds the flock while the run executes
};

// For each mark of the storage's report folder that no live process holds: removes the
// run's work folder as described above and the mark, and answers the console line
// "<label> was interrupted when the server stopped; its work folder <path> was removed"
// (or "... <path> could not be removed: <reason>"), or for a mark without a work folder
// "<label> was interrupted when the server stopped, before it had made a work folder".
std::vector<std::string> sweep_interrupted_runs(const RunStorage& storage);

}  // namespace storage
