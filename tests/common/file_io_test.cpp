/*
 * Exercises file reading, path checks, private folder creation and writing against real files in
 * temporary folders, comparing the bytes, the permission bits and the errno handed back through an
 * optional last argument. The umask and the write fault belong to the whole process, so a value
 * left changed would leak into later tests. The closing suite repeats failed writes on a disk that
 * the test itself fills and then frees.
 */
#include "common/file_io.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::names_in;
using test_support::TempDir;

TEST(FileIo, ReadsPlainFilesAndRefusesEverythingElseWithoutWaiting) {
  TempDir dir;
  // The explicit length keeps the NUL and what follows it: 7 bytes of JSON, the NUL and 4 more
  // make 12. Without it the string would end at 7 and an embedded NUL would go untested.
  test_support::write_file(dir / "a.json", std::string("{\"x\":1}\0tail", 12));
  // Starts at -1, so the 0 expected after a good read shows that success writes the value too.
  int e = -1;
  auto ok = common::read_file(dir / "a.json", &e);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::string("{\"x\":1}\0tail", 12));
  EXPECT_EQ(e, 0);

  auto missing = common::read_file(dir / "none", &e);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(e, ENOENT);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");

  // Linux lets a folder be opened for reading, so a successful open alone does not prove there is
  // a file to read.
  auto folder = common::read_file(dir.path(), &e);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(e, EISDIR);

  // A FIFO with no writer would block a plain open forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = common::read_file(dir / "fifo", &e);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().to_string(), "not a regular file");
}

// What stands at a path, links followed; anything that cannot be examined is absent.
TEST(FileIo, TellsFilesFoldersAndNothingApart) {
  TempDir dir;
  test_support::write_file(dir / "file", "x");
  fs::create_directory(dir / "folder");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "folder", dir / "to-folder");
  fs::create_symlink(dir / "gone", dir / "dangling");
  struct Case {
    const char* name;
    bool exists, regular, folder;
  };
  // A dangling link counts as absent although the link itself is there, and so does a path that
  // runs through a plain file. The FIFO exists but is neither of the other two kinds.
  const Case cases[] = {
      {"file", true, true, false},         {"folder", true, false, true},     {"fifo", true, false, false},
      {"to-folder", true, false, true},    {"dangling", false, false, false}, {"none", false, false, false},
      {"file/below", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::exists(dir / c.name), c.exists) << c.name;
    EXPECT_EQ(common::is_regular_file(dir / c.name), c.regular) << c.name;
    EXPECT_EQ(common::is_directory(dir / c.name), c.folder) << c.name;
  }
}

// Private folders: what the call makes is 0700, what stood there already is left as it
// was, and a file in the way is an error.
TEST(FileIo, CreatesPrivateFoldersAndLeavesWhatExists) {
  TempDir dir;
  // Under 022 an ordinary mkdir with 0777 would give 0755, so the 0700 seen below must have been
  // asked for.
  const mode_t umask_before = ::umask(022);
  fs::create_directory(dir / "open");
  fs::permissions(dir / "open", fs::perms(0755));
  test_support::write_file(dir / "file", "x");
  int e = -1;
  // The trailing slash adds no further level: only a and b are made.
  EXPECT_TRUE(common::create_private_dirs(dir / "open/a/b/", &e).ok());
  EXPECT_EQ(e, 0);
  EXPECT_EQ(mode_of(dir / "open"), 0755);
  EXPECT_EQ(mode_of(dir / "open/a"), 0700);
  EXPECT_EQ(mode_of(dir / "open/a/b"), 0700);
  EXPECT_TRUE(common::create_private_dirs(dir / "open/a/b").ok());
  // The file is first the last component, then a parent. A bare mkdir would report EEXIST for the
  // first, yet both must give ENOTDIR.
  for (const char* blocked : {"file", "file/below"}) {
    auto made = common::create_private_dirs(dir / blocked, &e);
    ASSERT_FALSE(made.ok()) << blocked;
    EXPECT_EQ(e, ENOTDIR) << blocked;
  }
  ::umask(umask_before);
}

TEST(FileIo, WriteOptions) {
  TempDir dir;
  // The umask can only be read by setting it, so it is set to 0 and put back at once.
  const mode_t umask_bits = [] {
    const mode_t m = ::umask(0);
    ::umask(m);
    return m;
  }();
  common::WriteOptions plain;
  plain.mode = 0640;
  ASSERT_TRUE(common::write_file(dir / "a", "one", plain).ok());
  EXPECT_EQ(test_support::read_file(dir / "a"), "one");
  EXPECT_EQ(mode_of(dir / "a"), 0640u & ~umask_bits);

  // An exclusive create never touches what is there.
  common::WriteOptions exclusive;
  exclusive.exclusive = true;
  int e = 0;
  auto taken = common::write_file(dir / "a", "two", exclusive, &e);
  ASSERT_FALSE(taken.ok());
  EXPECT_EQ(e, EEXIST);
  EXPECT_EQ(test_support::read_file(dir / "a"), "one");

  // An atomic replacement keeps the mode when asked to, and leaves no temporary file.
  common::WriteOptions atomic;
  atomic.atomic = true;
  atomic.keep_mode = true;
  atomic.mode = 0600;
  ASSERT_EQ(::chmod((dir / "a").c_str(), 0604), 0);
  ASSERT_TRUE(common::write_file(dir / "a", "three", atomic).ok());
  EXPECT_EQ(test_support::read_file(dir / "a"), "three");
  // The kept 0604 wins over the 0600 in the options, but the umask still applies: 022 leaves it at
  // 0604, 077 would make it 0600.
  EXPECT_EQ(mode_of(dir / "a"), 0604u & ~umask_bits);
  atomic.keep_mode = false;
  ASSERT_TRUE(common::write_file(dir / "a", "four", atomic).ok());
  EXPECT_EQ(mode_of(dir / "a"), 0600u);
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a"});

  // A link planted at the path is refused, and its target left alone.
  fs::create_symlink(dir / "a", dir / "link");
  common::WriteOptions no_follow;
  no_follow.no_follow = true;
  ASSERT_FALSE(common::write_file(dir / "link", "five", no_follow, &e).ok());
  EXPECT_EQ(e, ELOOP);
  EXPECT_EQ(test_support::read_file(dir / "a"), "four");
}

TEST(FileIo, WritesToAFullPipeStopInsteadOfSpinning) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_NONBLOCK | O_CLOEXEC), 0);
  // 1 MiB is more than a Linux pipe holds by default, and nothing reads the other end, so the
  // first write has to be partial.
  const std::string big(1 << 20, 'x');
  auto first = common::write_some(fds[1], big);
  ASSERT_TRUE(first.ok());
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, big.size());
  // A full pipe is a success of 0 bytes for write_some, while write_all, which cannot finish,
  // reports EAGAIN.
  auto full = common::write_some(fds[1], big);
  ASSERT_TRUE(full.ok());
  EXPECT_EQ(*full, 0u);
  int e = 0;
  EXPECT_FALSE(common::write_all(fds[1], big, &e).ok());
  EXPECT_EQ(e, EAGAIN);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(FileIo, TheSeamLetsItsBudgetThroughOnlyUnderItsPrefix) {
  TempDir dir;
  TempDir elsewhere;
  const std::string prefix = fs::canonical(dir.path()).string() + "/";
  // With a budget of 5, the first 10-byte write stores "01234" and the next one fails with ENOSPC
  // instead of returning 0.
  common::set_write_fault(common::WriteFault{prefix, 5});
  const int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  auto some = common::write_some(fd, "0123456789");
  ASSERT_TRUE(some.ok());
  EXPECT_EQ(*some, 5u);  // a short write, as a disk that fills up gives
  int e = 0;
  auto none = common::write_some(fd, "56789", &e);
  ::close(fd);
  // Written while the fault is still set and its budget spent, so only the different folder lets
  // it through.
  EXPECT_TRUE(common::write_file(elsewhere / "g", "not under the prefix").ok());
  // Cleared before the ASSERT below, which would leave the test early on failure.
  common::set_write_fault(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(e, ENOSPC);
  EXPECT_EQ(none.error().to_string(), "No space left on device");
  EXPECT_EQ(test_support::read_file(dir / "f"), "01234");
  EXPECT_EQ(test_support::read_file(elsewhere / "g"), "not under the prefix");
}

using FileIoFullDisk = test_support::FullDiskTest;

// On a full disk no write leaves a partial file, and an atomic one leaves the old file.
TEST_P(FileIoFullDisk, FailedWritesLeaveNothingHalfWritten) {
  const std::string big(3 * test_support::FullDisk::kPage, 'n');
  common::WriteOptions atomic;
  atomic.atomic = true;
  // Written while there is still room, so the failed replacement has old content to lose.
  ASSERT_TRUE(common::write_file(data() / "kept", "old", atomic).ok());
  disk_.fill();
  struct Case {
    const char* name;
    common::WriteOptions options;
  };
  common::WriteOptions exclusive;
  exclusive.exclusive = true;
  // The last two names do not exist yet, so a partial file left by either would show up in the
  // folder listing.
  const Case cases[] = {{"kept", atomic}, {"plain", {}}, {"exclusive", exclusive}};
  for (const Case& c : cases) {
    int e = 0;
    auto w = common::write_file(data() / c.name, big, c.options, &e);
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_EQ(e, ENOSPC) << c.name;
    EXPECT_EQ(w.error().to_string(), "No space left on device") << c.name;
  }
  EXPECT_EQ(names_in(data()), std::vector<std::string>{"kept"});
  EXPECT_EQ(test_support::read_file(data() / "kept"), "old");
  disk_.free();
  // The same bytes and options now succeed, which ties the earlier failure to the lack of space.
  ASSERT_TRUE(common::write_file(data() / "kept", big, atomic).ok());
  EXPECT_EQ(test_support::read_file(data() / "kept"), big);
}

OMBRIX_FULL_DISK_SUITE(FileIoFullDisk);

}  // namespace
