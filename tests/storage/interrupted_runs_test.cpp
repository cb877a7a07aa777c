// The marks of executing runs, and the start-up that finds the runs a killed server was
// executing.
#include "storage/interrupted_runs.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/file_names.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

// A mark as a killed server leaves it: written, held by nobody.
void leave_mark(const fs::path& report_dir, const std::string& name, const std::string& label, const fs::path& work) {
  // Several marks can share one report folder, since create_directories accepts a folder that is
  // already there.
  fs::create_directories(common::running_dir(report_dir));
  // The file's name is the mark's id, its first line the label, and the rest the work folder's
  // path. The unnamed stream closes at the end of the statement, so the text is written out before
  // a sweep reads it.
  std::ofstream(common::running_dir(report_dir) / name) << label << "\n" << work.string();
}

void make_folder_with_a_file(const fs::path& dir) {
  fs::create_directories(dir / "work" / "step-1");
  std::ofstream(dir / "work" / "step-1" / "out.txt") << "partial";
}

// The run is never recorded, so what protects its files from the sweep is the live hold on the
// mark. Closing the inner scope destroys that hold and the mark file with it, which leaves the
// second sweep nothing to find.
TEST(InterruptedRuns, AMarkHeldByALiveRunIsLeftAndGoesWithTheRun) {
  TempDir dir;
  const fs::path reports = dir.path() / "reports";
  auto store = storage::create_storage(reports, false);
  ASSERT_TRUE(store.ok());
  auto run = (*store)->allocate_run_dir();
  ASSERT_TRUE(run.ok());
  make_folder_with_a_file(run->path());
  {
    // The result needs a name: an unnamed ExecutingRun would end with this statement and take its
    // mark along before the sweep runs.
    const auto executing = storage::ExecutingRun::mark(reports, run->id(), "Run " + run->id(), run->path());
    ASSERT_TRUE(fs::exists(common::running_dir(reports) / run->id()));
    EXPECT_TRUE(storage::sweep_interrupted_runs(**store).empty());
    EXPECT_TRUE(fs::exists(run->path() / "work" / "step-1" / "out.txt"));
  }
  EXPECT_FALSE(fs::exists(common::running_dir(reports) / run->id()));
  EXPECT_TRUE(storage::sweep_interrupted_runs(**store).empty());
  EXPECT_TRUE(fs::exists(run->path()));
}

// Six marks go in and three lines come out. The recorded run, the stranger's folder and the mark
// without a line feed are dropped without a word.
TEST(InterruptedRuns, AnAbandonedMarkRemovesOnlyAnUnrecordedRunFolderOrARunWorkspace) {
  TempDir dir;
  const fs::path reports = dir.path() / "reports";
  auto store = storage::create_storage(reports, false);
  ASSERT_TRUE(store.ok());

  auto unrecorded = (*store)->allocate_run_dir();
  ASSERT_TRUE(unrecorded.ok());
  make_folder_with_a_file(unrecorded->path());
  // The handle `unrecorded` is still alive during the sweep, yet its folder goes: owning the
  // folder does not count as holding the mark.
  leave_mark(reports, unrecorded->id(), "Run " + unrecorded->id() + " of workflow \"Nightly\"", unrecorded->path());

  report::SavedRun saved;
  saved.timestamp = "2024-01-01T00:00:00+00:00";
  auto recorded = (*store)->allocate_run_dir();
  ASSERT_TRUE(recorded.ok());
  saved.id = recorded->id();
  // Storing the record has to come before the sweep, because it is what tells this run from the
  // unrecorded one.
  ASSERT_TRUE((*store)->persist_run(saved, std::nullopt).ok());
  leave_mark(reports, recorded->id(), "Run " + recorded->id(), recorded->path());

  const fs::path workspace = dir.path() / "tmp" / "ombrix-run-1-2";
  make_folder_with_a_file(workspace);
  // This workspace lies outside the report folder and is removed all the same; its last path
  // component equals the mark's name, which is not so for `keep-me` below.
  leave_mark(reports, "ombrix-run-1-2", "Ad-hoc run of playwright.config.js", workspace);

  // A run that was answered started and had made no folder yet is named all the same.
  leave_mark(reports, "started-manual_1", "Run manual_1 of workflow \"Nightly\"", "");

  // Marks that name something else than a run's own folder remove nothing.
  const fs::path stranger = dir.path() / "keep-me";
  make_folder_with_a_file(stranger);
  leave_mark(reports, "2024-01-01_00-00-09", "Run elsewhere", stranger);
  leave_mark(reports, "no-line-feed", "", "");
  // Opening the file again truncates what leave_mark wrote, so the mark holds a label and no line
  // feed at all.
  std::ofstream(common::running_dir(reports) / "no-line-feed") << "just a label";

  auto lines = storage::sweep_interrupted_runs(**store);
  // The test does not rely on the order of the sweep. Sorted, "Ad-hoc" comes before "Run", and an
  // id that starts with a digit before "manual_1".
  std::sort(lines.begin(), lines.end());
  const std::string tail = " was interrupted when the server stopped; its work folder ";
  const std::vector<std::string> expected = {
      "  Ad-hoc run of playwright.config.js" + tail + workspace.string() + " was removed",
      "  Run " + unrecorded->id() + " of workflow \"Nightly\"" + tail + unrecorded->path().string() + " was removed",
      "  Run manual_1 of workflow \"Nightly\" was interrupted when the server stopped, before it had made a work "
      "folder",
  };
  EXPECT_EQ(lines, expected);
  EXPECT_FALSE(fs::exists(unrecorded->path()));
  EXPECT_FALSE(fs::exists(workspace));
  EXPECT_TRUE(fs::exists(recorded->path() / common::kRunRecord));
  EXPECT_TRUE(fs::exists(stranger / "work" / "step-1" / "out.txt"));
  // Every abandoned mark is gone; the next start has nothing to say.
  EXPECT_TRUE(fs::is_empty(common::running_dir(reports)));
  EXPECT_TRUE(storage::sweep_interrupted_runs(**store).empty());
}

}  // namespace
