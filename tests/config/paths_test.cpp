/*
 * Checks the moves from the old folder layout to .ombrix-app and .ombrix, the one-time copy of
 * reports out of a project, and the helpers that build and clean paths. The tests lay out files in
 * a temporary root, run the migration inside capture, and compare the printed lines with what is
 * then on disk. Several run a migration twice, because a repeated call must leave existing data
 * alone.
 */
#include "config/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The mask drops the file type bits and keeps the nine permission bits, so results compare
// directly with values such as 0640.
mode_t mode_of(const fs::path& p) {
  struct stat st;
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

struct Output {
  std::string out, err;
};

// Both streams are redirected while f runs and released when their text is fetched. The test
// framework allows one capture per stream at a time, so calls must not be nested.
template <class F>
Output capture(F&& f) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  f();
  Output o;
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

TEST(Paths, FreshRootMigratesNothing) {
  TempDir root;
  const auto o = capture([&] { config::migrate_runner_layout(root.path()); });
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  EXPECT_TRUE(fs::is_empty(root.path()));
  // With neither place present the new one is chosen.
  EXPECT_EQ(config::instance_dir(root.path(), "projects"), root / ".ombrix-app/projects");
}

TEST(Paths, OldFoldersMoveUnderTheAppFolderOnce) {
  TempDir root;
  write_file(root / "projects/p1/velmora.json", "{}");
  // Before the migration the old folder is still the one in use, so data is found even if it has
  // not been moved yet.
  EXPECT_EQ(config::instance_dir(root.path(), "projects"), root / "projects");  // read in place
  const auto o = capture([&] { config::migrate_runner_layout(root.path()); });
  EXPECT_EQ(o.out, "  Moved projects/ -> .ombrix-app/projects/\n");
  EXPECT_EQ(read_file(root / ".ombrix-app/projects/p1/velmora.json"), "{}");
  EXPECT_FALSE(fs::exists(root / "projects"));

  // Both places present: nothing moves.
  write_file(root / "run-history/old/run.json", "old");
  write_file(root / ".ombrix-app/run-history/new/run.json", "new");
  // This recreates the old projects folder beside the moved one. Both folders now exist in two
  // places, and merging them could overwrite data, so the second run has to stay silent and move
  // neither.
  write_file(root / "projects/again", "x");
  const auto second = capture([&] { config::migrate_runner_layout(root.path()); });
  EXPECT_EQ(second.out, "");
  EXPECT_TRUE(fs::exists(root / "run-history/old/run.json"));
  EXPECT_TRUE(fs::exists(root / "projects/again"));
}

TEST(Paths, OldFilesMoveWithTheirBytesAndModeAndLoseTheirLocks) {
  TempDir root;
  // The byte 0xff is not valid UTF-8, so the content survives just when it is moved as raw bytes
  // and not read and rewritten as text.
  const std::string settings = "{\"users\": [], \"x\": \"\xff\"}";
  write_file(root / ".trevane.json", settings);
  ::chmod((root / ".trevane.json").c_str(), 0640);
  // A leftover lock belongs to the old file name and has to disappear with it instead of moving
  // along.
  write_file(root / ".trevane.json.lock", "");
  write_file(root / ".trevane-keys.json", "keys");
  ::chmod((root / ".trevane-keys.json").c_str(), 0600);

  const auto o = capture([&] { config::migrate_runner_layout(root.path()); });
  // The settings are reported before the keys, and the two go to different folders.
  EXPECT_EQ(o.out,
            "  Moved .trevane.json -> .ombrix-app/settings.json\n"
            "  Moved .trevane-keys.json -> .ombrix/runner-keys.json\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(read_file(root / ".ombrix-app/settings.json"), settings);
  EXPECT_EQ(mode_of(root / ".ombrix-app/settings.json"), 0640u);
  EXPECT_EQ(read_file(root / ".ombrix/runner-keys.json"), "keys");
  EXPECT_EQ(mode_of(root / ".ombrix/runner-keys.json"), 0600u);
  EXPECT_FALSE(fs::exists(root / ".trevane.json"));
  EXPECT_FALSE(fs::exists(root / ".trevane.json.lock"));
  EXPECT_FALSE(fs::exists(root / ".trevane-keys.json"));
  // No temporary copies are left beside the moved files.
  std::size_t entries = 0;
  for (const auto& e : fs::directory_iterator(root / ".ombrix-app")) (void)e, ++entries;
  // The single entry is settings.json; the keys went to .ombrix.
  EXPECT_EQ(entries, 1u);
}

TEST(Paths, FailuresArePrintedAndTheRestGoesOn) {
  TempDir root;
  // The keys folder cannot be created over a plain file, so that move fails while the settings
  // move still succeeds.
  write_file(root / ".ombrix", "a plain file where the keys folder belongs");
  write_file(root / ".trevane-keys.json", "keys");
  write_file(root / ".trevane.json", "{}");
  const auto o = capture([&] { config::migrate_runner_layout(root.path()); });
  EXPECT_EQ(o.out, "  Moved .trevane.json -> .ombrix-app/settings.json\n");
  // Searching backwards from position 0 is a starts-with test. The system's reason after the colon
  // is left out of the comparison.
  EXPECT_EQ(o.err.rfind("  Could not create " + (root / ".ombrix").string() + ": ", 0), 0u) << o.err;
  EXPECT_EQ(read_file(root / ".trevane-keys.json"), "keys");  // left in place
}

TEST(Paths, SafeNamesAndReportFolders) {
  // Replacement goes by character, not by byte: the two-byte letter and the four-byte emoji each
  // become one underscore. The dots and slash of "../x" are replaced too, so the result cannot
  // climb out of a folder.
  const std::pair<std::string, std::string> cases[] = {
      {"My Project (beta)", "My_Project__beta_"},
      {"", ""},
      {"../x", "___x"},
      {"caf\xC3\xA9-1_2", "caf_-1_2"},
      {"\xF0\x9F\x98\x80", "_"},  // one character, four bytes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(config::safe_project_name(in), out) << in;
  TempDir root;
  // An empty name falls back to "project"; otherwise the result would be the run-history folder
  // that holds the other projects' reports.
  EXPECT_EQ(config::project_report_dir(root.path(), ""), root / ".ombrix-app/run-history/project");
  EXPECT_EQ(config::project_report_dir(root.path(), "a b"), root / ".ombrix-app/run-history/a_b");
}

TEST(Paths, NodeResolveIsLexical) {
  // Extra ".." steps at the root are dropped. Repeated slashes, "." and a trailing slash vanish,
  // and a relative path starts from the current folder. None of these paths has to exist.
  EXPECT_EQ(config::node_resolve("/../../etc"), fs::path("/etc"));
  EXPECT_EQ(config::node_resolve("/"), fs::path("/"));
  EXPECT_EQ(config::node_resolve("/srv//x/./y/"), fs::path("/srv/x/y"));
  EXPECT_EQ(config::node_resolve("a/./b/../c"), fs::current_path() / "a/c");
}

TEST(Paths, ReportAdoptionRunsOnceIntoAnEmptyFolder) {
  TempDir root;
  const auto old_dir = root / "project/run-history";
  const auto new_dir = root / ".ombrix-app/run-history/p";
  write_file(old_dir / "2025-01-01_00-00-00/run.json", "run");
  write_file(old_dir / "2025-01-01_00-00-00/html-report/index.html", "html");
  write_file(old_dir / "queue.json", "[]");

  const auto o = capture([&] { config::migrate_report_dir(old_dir, new_dir); });
  EXPECT_EQ(o.out, "  Copied reports: " + old_dir.string() + " -> " + new_dir.string() +
                       " (the originals are left in the project)\n");
  EXPECT_EQ(read_file(new_dir / "2025-01-01_00-00-00/html-report/index.html"), "html");
  EXPECT_EQ(read_file(new_dir / "queue.json"), "[]");
  // The marker records which folder the reports came from.
  EXPECT_EQ(read_file(new_dir / ".adopted-from-project"), old_dir.string() + "\n");
  EXPECT_TRUE(fs::exists(old_dir / "queue.json"));

  // A file added to the source after the adoption shows whether a second call copies again; it
  // must not.
  write_file(old_dir / "later.json", "x");
  const auto again = capture([&] { config::migrate_report_dir(old_dir, new_dir); });
  EXPECT_EQ(again.out, "");
  EXPECT_FALSE(fs::exists(new_dir / "later.json"));

  // A folder already in use is never mixed with old reports.
  const auto used = root / "used";
  // One unrelated file is enough to make the target count as used, so it gets neither reports nor
  // a marker.
  write_file(used / "unrelated.txt", "u");
  const auto none = capture([&] { config::migrate_report_dir(old_dir, used); });
  EXPECT_EQ(none.out, "");
  EXPECT_FALSE(fs::exists(used / ".adopted-from-project"));
  EXPECT_FALSE(fs::exists(used / "queue.json"));
}

TEST(Paths, CopyTreeCopiesFilesAndFoldersWithModes) {
  TempDir root;
  write_file(root / "s/a.txt", "a");
  ::chmod((root / "s/a.txt").c_str(), 0751);
  write_file(root / "s/sub/b.txt", "b");
  // The parent folder t does not exist yet, so the copy has to create it as well. The unusual mode
  // 0751 would not come about by default, so finding it on the copy proves it was carried over.
  ASSERT_TRUE(config::copy_tree(root / "s", root / "t/u").ok());
  EXPECT_EQ(read_file(root / "t/u/a.txt"), "a");
  EXPECT_EQ(mode_of(root / "t/u/a.txt"), 0751u);
  EXPECT_EQ(read_file(root / "t/u/sub/b.txt"), "b");
  // A missing source is reported through the result instead of an exception.
  EXPECT_FALSE(config::copy_tree(root / "missing", root / "t2").ok());
}

}  // namespace
