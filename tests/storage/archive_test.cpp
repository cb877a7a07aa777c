/*
 * Checks how finished run folders are packed into zip files under _archive, and how those files
 * are listed, counted and pruned by age. Each test builds its folders in a temporary directory,
 * calls the storage functions and looks at what is left on disk. The contents of an archive are
 * read by Python's zipfile, so the writer is judged by an independent reader and not by its own
 * code. The packing tests also pin what happens to the source: it is removed after success and
 * stays when packing is refused.
 */
#include "storage/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "storage/python_check.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Prints one line per entry with name, date, compression method, size and mode, then the result of
// the checksum test, then the contents of the files. Method 8 is deflate, and the upper 16 bits of
// external_attr hold the Unix mode.
const char* kListZip = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, i.date_time, i.compress_type, i.file_size, oct(i.external_attr >> 16))
    bad = z.testzip()
    print("bad", bad)
    for i in z.infolist():
        if not i.is_dir():
            print("content", i.filename, z.read(i).decode())
)";

TEST(RunArchive, PacksTheRunFolderAndRemovesIt) {
  TempDir dir;
  const fs::path run = dir / "2024-01-01_00-00-00";
  write_file(run / "run.json", "{\"id\":1}");
  write_file(run / "html-report/index.html", "<html>");
  fs::create_directories(run / "work");
  write_file(dir / "outside.txt", "secret");
  // Both links lead out of the run folder. Following them would pack foreign files or, on removal,
  // delete them; outside.txt has to survive.
  fs::create_symlink(dir / "outside.txt", run / "link-to-file");
  fs::create_symlink(dir.path(), run / "link-to-folder");
  // A FIFO left behind by a test is stored empty rather than waited on.
  ASSERT_EQ(::mkfifo((run / "work/pipe").c_str(), 0600), 0);
  // Gives the file mode 0600, so that the 0644 expected in the archive can be told apart from a
  // copied mode.
  fs::permissions(run / "run.json", fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_TRUE(storage::archive_run_dir(dir.path(), "2024-01-01_00-00-00"));
  // symlink_status does not follow links, so a link left at this place would be noticed even if
  // its target were gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(run)));
  EXPECT_TRUE(fs::exists(dir / "outside.txt"));
  const fs::path zip = dir / "_archive/2024-01-01_00-00-00.zip";
  const std::string listing = test_support::run_python(kListZip, {zip.string()});
  // Entries relative to the run folder, folders before their contents, every one
  // deflated and dated 1980-01-01, no links.
  EXPECT_NE(listing.find("html-report/ (1980, 1, 1, 0, 0, 0) 8 0"), std::string::npos) << listing;
  // After the date come the method and the size: "<html>" has 6 bytes, and the record in run.json
  // has 8.
  EXPECT_NE(listing.find("html-report/index.html (1980, 1, 1, 0, 0, 0) 8 6"), std::string::npos);
  EXPECT_NE(listing.find("run.json (1980, 1, 1, 0, 0, 0) 8 8"), std::string::npos);
  EXPECT_NE(listing.find("work/ (1980, 1, 1, 0, 0, 0) 8 0 0o40755"), std::string::npos);
  EXPECT_NE(listing.find("work/pipe (1980, 1, 1, 0, 0, 0) 8 0 0o100644"), std::string::npos);
  // The files' own modes are not kept.
  EXPECT_NE(listing.find("run.json (1980, 1, 1, 0, 0, 0) 8 8 0o100644"), std::string::npos);
  EXPECT_LT(listing.find("html-report/ "), listing.find("html-report/index.html"));
  EXPECT_EQ(listing.find("link"), std::string::npos);
  EXPECT_EQ(listing.find("2024-01-01"), std::string::npos);
  // testzip returns None when every entry can be read and its checksum is right.
  EXPECT_NE(listing.find("bad None"), std::string::npos);
  EXPECT_NE(listing.find("content html-report/index.html <html>"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(zip.c_str(), &st), 0);
  // The archive gets the usual mode of a new file, for example 0644 with a umask of 022.
  EXPECT_EQ(
      st.st_mode & 0777, 0666 & ~[] {
        // The umask can only be read by setting it, so it is set to 0 and put back at once.
        mode_t m = ::umask(0);
        ::umask(m);
        return m;
      }());
}

TEST(RunArchive, EdgeCases) {
  TempDir dir;
  EXPECT_FALSE(storage::archive_run_dir(dir.path(), "2024-01-01_00-00-00"));
  // A missing run must not leave an empty archive folder behind.
  EXPECT_FALSE(fs::exists(dir / "_archive"));
  EXPECT_FALSE(storage::archive_run_dir(dir.path(), "_audit"));
  EXPECT_FALSE(storage::archive_run_dir(dir.path(), "../x"));
  // A link to a folder is not a run folder.
  fs::create_directories(dir / "real");
  fs::create_symlink(dir / "real", dir / "2024-02-02_00-00-00");
  EXPECT_FALSE(storage::archive_run_dir(dir.path(), "2024-02-02_00-00-00"));
  EXPECT_TRUE(fs::exists(dir / "real"));
  // An empty run folder gives an empty, valid archive.
  fs::create_directories(dir / "empty");
  ASSERT_TRUE(storage::archive_run_dir(dir.path(), "empty"));
  EXPECT_FALSE(fs::exists(dir / "empty"));
  EXPECT_NE(test_support::run_python(kListZip, {(dir / "_archive/empty.zip").string()}).find("bad None"),
            std::string::npos);
  // Two names that are equal once converted to UTF-8: no file is dropped, the run stays.
  write_file(dir / "clash" / "a\xff", "one");
  // The bytes 0xff and 0xfe never occur in UTF-8, so neither name can be kept as it is, and both
  // end up as the same entry name.
  write_file(dir / "clash" / "a\xfe", "two");
  EXPECT_FALSE(storage::archive_run_dir(dir.path(), "clash"));
  EXPECT_TRUE(fs::exists(dir / "clash" / "a\xff"));
  // The refused attempt leaves no partial archive either.
  EXPECT_FALSE(fs::exists(dir / "_archive/clash.zip"));
  // An archive from an earlier attempt is replaced.
  write_file(dir / "again/new.txt", "new");
  write_file(dir / "_archive/again.zip", "garbage from an earlier attempt");
  ASSERT_TRUE(storage::archive_run_dir(dir.path(), "again"));
  EXPECT_NE(test_support::run_python(kListZip, {(dir / "_archive/again.zip").string()}).find("content new.txt new"),
            std::string::npos);
}

TEST(RunArchive, AFolderThatCannotBeRemovedLosesItsRunRecord) {
  TempDir dir;
  const fs::path run = dir / "2024-01-01_00-00-00";
  write_file(run / "run.json", "{}");
  write_file(run / "stuck/file", "x");
  // An immutable sub-folder makes the removal after packing fail, even for root.
  const std::string stuck = (run / "stuck").string();
  // Setting the flag needs privileges and a file system that supports it; without them the failure
  // cannot be staged and the test is skipped.
  if (std::system(("chattr +i '" + stuck + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "chattr is not available on this file system";
  }
  // The result is kept and checked only after the flag is taken off again; otherwise the temporary
  // directory could not be deleted.
  const bool archived = storage::archive_run_dir(dir.path(), "2024-01-01_00-00-00");
  (void)std::system(("chattr -i '" + stuck + "'").c_str());
  EXPECT_TRUE(archived);
  EXPECT_TRUE(fs::exists(dir / "_archive/2024-01-01_00-00-00.zip"));
  // The archive is complete, so the call succeeds although the folder remains. With its record
  // gone, the remainder no longer has the file that describes a run.
  EXPECT_FALSE(fs::exists(run / "run.json"));
  EXPECT_TRUE(fs::exists(run / "stuck/file"));
}

TEST(RunArchive, ZipInMemory) {
  TempDir dir;
  write_file(dir / "r/a.txt", "alpha");
  write_file(dir / "r/sub/b.txt", "beta");
  auto bytes = storage::zip_dir(dir / "r");
  ASSERT_TRUE(bytes.ok()) << bytes.error().to_string();
  write_file(dir / "out.zip", *bytes);
  const std::string listing = test_support::run_python(kListZip, {(dir / "out.zip").string()});
  EXPECT_NE(listing.find("content sub/b.txt beta"), std::string::npos) << listing;
  EXPECT_NE(listing.find("sub/ (1980, 1, 1, 0, 0, 0) 8 0"), std::string::npos);
  fs::create_directories(dir / "e");
  // 22 bytes is the size of the end record of a zip file, which is all an archive without entries
  // contains.
  EXPECT_EQ(storage::zip_dir(dir / "e")->size(), 22u);
  // A missing folder is an error, not an empty archive.
  EXPECT_FALSE(storage::zip_dir(dir / "missing").ok());
}

TEST(RunArchive, ListingCountingAndPruning) {
  TempDir dir;
  const fs::path a = dir / "_archive";
  // The three spellings are separate files, so this needs a file system that tells upper and lower
  // case apart.
  write_file(a / "name.zip", "12345");
  write_file(a / "NAME.ZIP", "1");
  write_file(a / "Name.Zip", "12");
  write_file(a / "name.zip.bak", "x");
  write_file(a / "name.tar", "x");
  fs::create_directories(a / "old.zip");
  auto list = storage::list_archive_zips(dir.path());
  EXPECT_EQ(list.folder, a);
  // The three spellings of name.zip and the folder old.zip: case is ignored and folders are listed
  // too, while .zip.bak and .tar are left out.
  EXPECT_EQ(list.names.size(), 4u);
  const auto [count, bytes] = storage::archive_stats(dir.path());
  EXPECT_EQ(count, 4u);
  // The files have 5 + 1 + 2 = 8 bytes. It is a lower bound because the folder may add a size that
  // depends on the file system.
  EXPECT_GE(bytes, 8u);

  TempDir p;
  const fs::path b = p / "_archive";
  write_file(b / "2024-01-01_00-00-00_2.zip", "1234");
  write_file(b / "2024-06-01_00-00-00.zip", "12");
  write_file(b / "2024-03-01_00-00-00.zip.zip", "123");
  write_file(b / "notes.zip", "12345678");
  fs::create_directories(b / "2000-01-01_00-00-00.zip");
  // notes.zip is judged by its modification time, set far in the past.
  fs::last_write_time(b / "notes.zip", fs::file_time_type::clock::now() - std::chrono::hours(24 * 3650));
  // Removes the runs of January and March despite the "_2" and the doubled ending, and notes.zip
  // for its file time: three files with 4 + 3 + 8 = 15 bytes.
  const auto pruned = storage::prune_archives(p.path(), "2024-06-01T00:00:00+00:00");
  EXPECT_EQ(pruned.removed, 3u);
  EXPECT_EQ(pruned.freed_bytes, 15u);
  EXPECT_TRUE(fs::exists(b / "2024-06-01_00-00-00.zip"));  // equal to the cutoff stays
  // Its name is older than the cutoff, but only files are pruned.
  EXPECT_TRUE(fs::is_directory(b / "2000-01-01_00-00-00.zip"));
  EXPECT_FALSE(fs::exists(b / "notes.zip"));
  // A missing archive folder counts as nothing to remove.
  EXPECT_EQ(storage::prune_archives(dir / "none", "9999").removed, 0u);
}

}  // namespace
