/*
 * Follows a run's folder from the choice of its id to its end: allocation, discarding, the
 * RunFolder handle, the look-up and copying of reports, and the file modes of the whole history.
 * An id comes from the time plus a suffix when the name is taken, and the same id names the folder
 * and its executing mark. A handle decides the folder's fate when it goes out of scope, so several
 * tests use inner scopes and check the disk after them. Each test works in its own temporary
 * folder.
 */
#include "storage/run_folders.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "common/file_names.h"
#include "secrets/redact.h"
#include "storage/archive.h"
#include "storage/files_storage.h"
#include "storage/interrupted_runs.h"
#include "storage/storage.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// One fixed time makes the ids predictable and forces clashes. The 750 milliseconds do not show in
// an id, which ends at the second.
const common::time_text::TimePoint kNow = *common::time_text::parse_rfc3339("2024-03-05T14:07:09.750Z");

// Each call creates its folder, and that is what makes the next call at the same time move on. The
// first id has no suffix and the second starts at `_2`, so three calls end at `_3`.
TEST(RunFolders, AllocationWithinOneSecond) {
  TempDir dir;
  const fs::path reports = dir / "reports/project";
  auto a = storage::make_run_id(reports, kNow);
  auto b = storage::make_run_id(reports, kNow);
  auto c = storage::make_run_id(reports, kNow);
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->id, "2024-03-05_14-07-09");
  EXPECT_EQ(b->id, "2024-03-05_14-07-09_2");
  EXPECT_EQ(c->id, "2024-03-05_14-07-09_3");
  EXPECT_EQ(b->path, reports / b->id);
  EXPECT_TRUE(fs::is_directory(c->path));
  TempDir other;
  // Any entry of that name blocks it, a plain file as well as a folder.
  write_file(other / "2024-03-05_14-07-09", "a file, not a folder");
  EXPECT_EQ(storage::make_run_id(other.path(), kNow)->id, "2024-03-05_14-07-09_2");
  // A file stands where a parent folder would have to be made, so allocation gives an error
  // instead of trying further suffixes without end.
  write_file(other / "blocker", "x");
  EXPECT_FALSE(storage::make_run_id(other / "blocker/reports", kNow).ok());
}

TEST(RunFolders, RunIdRule) {
  // An id need not look like a time. An underscore is fine inside it, and a name that merely
  // starts like the database's, such as `runs.db.old`, is not reserved.
  for (const char* ok :
       {"2024-03-05_14-07-09", "2024-03-05_14-07-09_12", "a", " ", "r\u00e9sum\u00e9", "x_y", "runs.db.old"}) {
    EXPECT_TRUE(storage::is_run_id(ok)) << ok;
  }
  // Refused are names that could leave the report folder or split a path, names with a leading
  // underscore, and the files the storage keeps beside the runs. The explicit length 3 matters:
  // without it the string would end at the null byte and be the valid id "a".
  for (const std::string& bad :
       {std::string(), std::string("."), std::string(".."), std::string("a/b"), std::string("a\\b"), std::string("a:b"),
        std::string("a\0b", 3), std::string("_audit"), std::string("_releases"), std::string("_archive"),
        std::string("_x"), std::string("runs.db"), std::string("runs.db-wal"), std::string("runs.db-shm"),
        std::string("queue.json")}) {
    EXPECT_FALSE(storage::is_run_id(bad)) << bad;
  }
}

TEST(RunFolders, RunIdTimes) {
  EXPECT_TRUE(storage::parse_run_id_time("2024-03-05_14-07-09").has_value());
  EXPECT_EQ(common::time_text::rfc3339_utc(*storage::parse_run_id_time("2024-01-01_00-00-00")),
            "2024-01-01T00:00:00+00:00");
  // A signed 64-bit count of nanoseconds from 1970 reaches from 1677 into April 2262. This date
  // lies just inside that span, while the years 2999 and 1000 below lie outside.
  EXPECT_EQ(common::time_text::rfc3339_utc(*storage::parse_run_id_time("2262-01-01_00-00-00")),
            "2262-01-01T00:00:00+00:00");
  // The digits must also form a real time: month 13, 30 February and hour 24 fail although their
  // shape is right. A space for the underscore, a one-digit second and a suffix without a number
  // fail on the shape.
  for (const char* bad : {"2024-13-05_14-07-09", "2024-02-30_14-07-09", "2024-03-05_24-07-09", "2024-03-05 14-07-09",
                          "2024-03-05_14-07-9", "2024-03-05_14-07-09_", "2999-01-01_00-00-00", "1000-01-01_00-00-00"}) {
    EXPECT_FALSE(storage::parse_run_id_time(bad).has_value()) << bad;
  }
}

TEST(RunFolders, DiscardUnstarted) {
  TempDir dir;
  const fs::path reports = dir / "reports";
  // Folders that hold only empty folders count as unstarted, however many there are.
  fs::create_directories(reports / "empty/work");
  fs::create_directories(reports / "empty/allure-results");
  EXPECT_TRUE(storage::discard_unstarted_run_dir(reports, reports / "empty"));
  EXPECT_FALSE(fs::exists(reports / "empty"));
  // Even an empty file deep in the tree shows that the run did something, so the whole folder
  // stays.
  write_file(reports / "used/work/deep/file", "");
  EXPECT_FALSE(storage::discard_unstarted_run_dir(reports, reports / "used"));
  EXPECT_TRUE(fs::exists(reports / "used/work/deep/file"));
  // This folder is empty and would qualify by its content; its place outside the report folder is
  // what gets it refused.
  fs::create_directories(dir / "elsewhere/run");
  EXPECT_FALSE(storage::discard_unstarted_run_dir(reports, dir / "elsewhere/run"));
  fs::create_directories(reports / "linked/sub");
  // A symbolic link counts as a file here, even though it points to a folder without any files.
  fs::create_symlink(dir / "elsewhere", reports / "linked/sub/link");
  EXPECT_FALSE(storage::discard_unstarted_run_dir(reports, reports / "linked"));
  EXPECT_FALSE(storage::discard_unstarted_run_dir(reports, reports / "missing"));
  EXPECT_EQ(storage::holds_a_file(reports / "linked").value(), true);
  // A missing folder is an error for holds_a_file and not a plain "no", while the discard above
  // just answers false for it.
  EXPECT_FALSE(storage::holds_a_file(reports / "missing").ok());
}

TEST(RunFolders, DiscardUnrecordedNeverRemovesALinkOrAFolderOutside) {
  TempDir dir;
  const fs::path reports = dir / "reports";
  write_file(reports / "2024-01-01_00-00-00/html-report/index.html", "x");
  // The link points to a real run folder inside the same report folder, so being a link is the
  // sole reason for the refusal. Following it would remove another run's report.
  fs::create_symlink(reports / "2024-01-01_00-00-00", reports / "2024-01-01_00-00-01");
  EXPECT_FALSE(storage::discard_unrecorded_run_dir(reports, reports / "2024-01-01_00-00-01"));
  EXPECT_TRUE(fs::exists(reports / "2024-01-01_00-00-00/html-report/index.html"));
  fs::create_directories(dir / "outside");
  EXPECT_FALSE(storage::discard_unrecorded_run_dir(reports, dir / "outside"));
  // Unlike discard_unstarted_run_dir, this removes a folder that holds files. It comes last
  // because the checks above need the folder.
  EXPECT_TRUE(storage::discard_unrecorded_run_dir(reports, reports / "2024-01-01_00-00-00"));
  EXPECT_FALSE(fs::exists(reports / "2024-01-01_00-00-00"));
}

// How a run's folder ends, by what its owner did: kept as it is, removed whatever it holds,
// or, when the owner left on an error, sealed and removed unless it holds files.
TEST(RunFolders, AHandleKeepsDiscardsOrGivesUpItsFolder) {
  enum class End { kKeep, kDiscard, kAbandon };
  // `masked` matters only for a case that wrote a file and whose folder stays; the loop skips the
  // check on the content for the others.
  struct Case {
    const char* name;
    End end;
    bool with_file;
    bool folder_stays;
    bool masked;
  };
  const std::vector<Case> cases = {
      {"kept", End::kKeep, true, true, false},
      {"kept empty", End::kKeep, false, true, false},
      {"discarded", End::kDiscard, true, false, false},
      {"abandoned early", End::kAbandon, false, false, false},
      {"abandoned with its output", End::kAbandon, true, true, true},
  };
  const std::string secret = "s3cr3t-token-value";
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path reports = dir / "reports";
    // Declared outside the inner scope so that it outlives the handle, which still uses it when it
    // seals an abandoned folder.
    secrets::Redactor redactor;
    fs::path path;
    {
      auto folder = storage::RunFolder::allocate(reports, kNow);
      ASSERT_TRUE(folder.ok()) << folder.error().to_string();
      EXPECT_EQ(folder->id(), "2024-03-05_14-07-09");
      path = folder->path();
      EXPECT_EQ(path, reports / folder->id());
      folder->mask_with(redactor);
      ASSERT_TRUE(folder->mark_executing("Run " + folder->id())) << c.name;
      fs::create_directories(path / "work/step-1");
      if (c.with_file) write_file(path / "work/step-1/out.txt", "token=" + secret);
      redactor.hide(secret);  // learnt after the handle was told of the redactor
      // An abandoned case takes neither branch, which is how an owner leaving on an error looks to
      // the handle.
      if (c.end == End::kKeep) folder->keep();
      if (c.end == End::kDiscard) {
        EXPECT_TRUE(folder->discard()) << c.name;
      }
      // Neither keeping nor discarding lifts the mark. It stays until the handle itself is
      // destroyed, even when the folder is already gone.
      EXPECT_TRUE(fs::exists(common::running_dir(reports) / folder->id())) << c.name;
    }
    EXPECT_FALSE(fs::exists(common::running_dir(reports) / "2024-03-05_14-07-09")) << c.name;
    EXPECT_EQ(fs::exists(path), c.folder_stays) << c.name;
    if (!c.with_file || !c.folder_stays) continue;
    const std::string out = test_support::read_file(path / "work/step-1/out.txt");
    // Both directions are checked: the secret must be gone after an abandoned run and must still
    // be there in a kept one, since keeping a folder does not seal it.
    EXPECT_EQ(out.find(secret) == std::string::npos, c.masked) << c.name << ": " << out;
    if (c.masked) {
      EXPECT_EQ(out, redactor.apply("token=" + secret)) << c.name;
    }
  }
}

// Sealing can be asked for more than once, and each seal works with what the handle knows at that
// time. The first changes the mode alone, the second, after mask_with, also rewrites the file.
TEST(RunFolders, AHandleSealsOnRequestAndPassesItsFolderOn) {
  TempDir dir;
  const fs::path reports = dir / "reports";
  secrets::Redactor redactor;
  redactor.hide("another-secret");
  auto first = storage::RunFolder::allocate(reports, kNow);
  ASSERT_TRUE(first.ok());
  write_file(first->path() / "log.txt", "another-secret");
  ::chmod((first->path() / "log.txt").c_str(), 0644);
  // Without a redactor the seal only closes the folder to others.
  EXPECT_TRUE(first->seal().empty());
  EXPECT_EQ(test_support::read_file(first->path() / "log.txt"), "another-secret");
  EXPECT_EQ(test_support::mode_of(first->path() / "log.txt") & 0777, 0600u);
  first->mask_with(redactor);
  EXPECT_TRUE(first->seal().empty());
  EXPECT_EQ(test_support::read_file(first->path() / "log.txt"), redactor.apply("another-secret"));

  // A moved handle owns the folder alone; one replaced by another gives its own up first.
  storage::RunFolder owner = std::move(first).value();
  // The first folder still exists, so the same second gives the suffix `_2`.
  auto second = storage::RunFolder::allocate(reports, kNow);
  ASSERT_TRUE(second.ok());
  // Copied now because the handle is moved from before the path is checked.
  const fs::path empty = second->path();
  EXPECT_EQ(second->id(), "2024-03-05_14-07-09_2");
  owner.keep();
  storage::RunFolder replaced = std::move(second).value();
  // Assigning over a handle ends its old folder as its destructor would: `_2` was not kept and
  // holds no file, so it is removed. The folder taken over stays.
  replaced = std::move(owner);
  EXPECT_FALSE(fs::exists(empty));
  EXPECT_TRUE(fs::exists(replaced.path() / "log.txt"));
}

TEST(RunFolders, HtmlReportCheckAndCopy) {
  TempDir dir;
  // An empty `html-report` is not a report. It takes an `index.html` or an entry such as
  // `step-1-x` inside.
  fs::create_directories(dir / "a/html-report");
  EXPECT_FALSE(storage::html_report_exists(dir / "a"));
  write_file(dir / "a/html-report/step-1-x", "");
  EXPECT_TRUE(storage::html_report_exists(dir / "a"));
  write_file(dir / "b/html-report/index.html", "");
  EXPECT_TRUE(storage::html_report_exists(dir / "b"));
  EXPECT_FALSE(storage::html_report_exists(dir / "c"));

  // The probe used by the run list gives the same answers relative to the report folder,
  // and none for an id that cannot name a run folder.
  write_file(dir / "2024-01-01_00-00-00/html-report/step-2-y", "");
  write_file(dir / "2024-01-01_00-00-01/html-report/index.html", "");
  write_file(dir / "2024-01-01_00-00-01/allure-report/index.html", "");
  fs::create_directories(dir / "2024-01-01_00-00-02/html-report");
  fs::create_directories(dir / "2024-01-01_00-00-02/allure-report");
  write_file(dir / "2024-01-01_00-00-03", "a file, not a folder");
  const storage::RunFolderProbe probe(dir.path());
  // The five ids cover a report of steps, an index page of both kinds, empty report folders, a
  // file in the folder's place, and nothing at all.
  for (const char* id : {"2024-01-01_00-00-00", "2024-01-01_00-00-01", "2024-01-01_00-00-02", "2024-01-01_00-00-03",
                         "2024-01-01_00-00-04"}) {
    EXPECT_EQ(probe.has_html_report(id), storage::html_report_exists(dir / id)) << id;
    EXPECT_EQ(probe.has_allure_report(id), storage::allure_report_exists(dir / id)) << id;
  }
  // Agreement alone would also hold if both sides were wrong in the same way, so a few answers are
  // fixed here.
  EXPECT_TRUE(probe.has_html_report("2024-01-01_00-00-00"));
  EXPECT_TRUE(probe.has_allure_report("2024-01-01_00-00-01"));
  EXPECT_FALSE(probe.has_html_report("2024-01-01_00-00-02"));
  // Both reports exist on disk, here and in `b` from above. The ids are refused for their form
  // before the disk can say yes.
  write_file(dir / "_x/html-report/index.html", "");
  EXPECT_FALSE(probe.has_html_report("_x"));
  EXPECT_FALSE(probe.has_html_report("../b"));
  // A probe can be made for a report folder that does not exist; it then answers no.
  const storage::RunFolderProbe missing(dir / "no-such-folder");
  EXPECT_FALSE(missing.has_html_report("2024-01-01_00-00-01"));

  write_file(dir / "out/html-report/index.html", "new");
  write_file(dir / "out/html-report/data/x.png", "png");
  storage::copy_playwright_report(dir / "out", dir / "run");
  EXPECT_EQ(test_support::read_file(dir / "run/html-report/data/x.png"), "png");
  // A report already in place is left as it is: neither replaced nor mixed with the new one's
  // files, so `data` must not appear.
  write_file(dir / "kept/html-report/index.html", "old");
  storage::copy_playwright_report(dir / "out", dir / "kept");
  EXPECT_EQ(test_support::read_file(dir / "kept/html-report/index.html"), "old");
  EXPECT_FALSE(fs::exists(dir / "kept/html-report/data"));
  // Without a source report, not even the target folder is made.
  storage::copy_playwright_report(dir / "nothing", dir / "none");
  EXPECT_FALSE(fs::exists(dir / "none"));
}

// The run history holds test names, errors and logs: what the storage makes in the report
// folder is its owner's alone from the moment it is made, and what an existing instance
// left open is closed when a storage opens it. Under umask 022, so that a default mode
// would show as 0755 or 0644.
TEST(RunFolders, TheHistoryIsItsOwnersAlone) {
  // The umask belongs to the whole process, so the old value is put back at the end of the test.
  const mode_t umask_before = ::umask(022);
  TempDir dir;
  const fs::path reports = dir / "run-history/shop";
  // lstat reports on a link itself and not on its target. A missing path gives -1, which matches
  // no expected mode, so an absent file fails the comparison too.
  const auto mode = [](const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  const std::map<fs::path, int> kept = {
      {reports, 0700},
      {common::database(reports), 0600},
      {reports / common::kDatabaseWal, 0600},
      {reports / common::kDatabaseShm, 0600},
      {common::running_dir(reports), 0700},
      {common::archive_dir(reports), 0700},
      {common::audit_dir(reports), 0700},
      {common::audit_log(reports), 0600},
  };
  // Reads exactly the paths listed in `kept`, so that one comparison of maps covers them all and a
  // failure prints every mode side by side.
  const auto modes = [&] {
    std::map<fs::path, int> out;
    for (const auto& [path, _] : kept) out[path] = mode(path);
    return out;
  };
  {
    auto sqlite = storage::create_storage(reports, true);
    ASSERT_TRUE(sqlite.ok()) << sqlite.error().to_string();
    // The steps from here on bring the remaining paths into being: the mark makes the running
    // folder, archiving makes the archive, and recording a release writes the audit log.
    const auto executing = storage::ExecutingRun::mark(reports, "2024-03-05_14-07-10", "Run", dir / "work");
    ASSERT_TRUE(storage::make_run_id(reports, kNow).ok());
    // This is the id that make_run_id derives from kNow, so the folder to archive is the one just
    // made.
    ASSERT_TRUE(storage::archive_run_dir(reports, "2024-03-05_14-07-09"));
    storage::Release release;
    release.id = "rel-1";
    release.status = "draft";
    ASSERT_TRUE(storage::FilesStorage(reports).record_release(release, "t", "u", "release.created", "{}").ok());
    EXPECT_EQ(modes(), kept) << "as made";  // the -wal and -shm exist while the database is open
  }

  // An instance of an older version: everything readable by all, and a link in place of
  // a folder, whose target is not the storage's to change.
  const fs::path archive = common::archive_dir(reports);
  // The real archive folder has to go first, or the link could not be created under its name.
  fs::remove_all(archive);
  fs::create_directories(dir / "elsewhere");
  fs::permissions(dir / "elsewhere", fs::perms(0755));
  fs::create_directory_symlink(dir / "elsewhere", archive);
  for (const bool sqlite : {false, true}) {
    for (const auto& [path, _] : kept) {
      // fs::permissions follows links, so opening up this path would change the target's mode,
      // which the test wants to see untouched.
      if (path == archive) continue;
      // Closing the last connection removes these two files, so empty ones stand in for them and
      // have their modes checked as well.
      if (!fs::exists(path)) write_file(path, "");  // the database's log and shared memory
      fs::permissions(path, fs::is_directory(path) ? fs::perms(0755) : fs::perms(0644));
    }
    auto opened = storage::create_storage(reports, sqlite);
    ASSERT_TRUE(opened.ok()) << opened.error().to_string();
    auto found = modes();
    // extract takes the link's entry out of the map and hands over its mode in one step, so it
    // must run before the maps are compared. Linux reports 0777 for a symbolic link.
    EXPECT_EQ(found.extract(archive).mapped(), 0777) << "a link keeps its own mode";
    auto expected = kept;
    expected.erase(archive);
    // Both kinds of storage must close every path, so the one using plain files also tightens the
    // database's files.
    EXPECT_EQ(found, expected) << (sqlite ? "SQLite" : "files");
    EXPECT_EQ(mode(dir / "elsewhere"), 0755);
  }
  ::umask(umask_before);
}

}  // namespace
