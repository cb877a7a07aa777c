#include "common/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>

#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

TEST(FileIo, ReadsPlainFilesAndRefusesEverythingElseWithoutWaiting) {
  TempDir dir;
  test_support::write_file(dir / "a.json", std::string("{\"x\":1}\0tail", 12));
  int e = -1;
  auto ok = file_io::read_file(dir / "a.json", &e);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, std::string("{\"x\":1}\0tail", 12));
  EXPECT_EQ(e, 0);

  auto missing = file_io::read_file(dir / "none", &e);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(e, ENOENT);
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");

  auto folder = file_io::read_file(dir.path(), &e);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(e, EISDIR);

  // A FIFO with no writer would block a plain open forever.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto fifo = file_io::read_file(dir / "fifo", &e);
  ASSERT_FALSE(fifo.ok());
  EXPECT_EQ(fifo.error().to_string(), "not a regular file");
}

}  // namespace
