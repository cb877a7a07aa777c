// A full disk under one folder, made one of two ways so that every disk-full case runs
// everywhere: through the write seam of file_io (any machine, CI included), or as a small
// tmpfs mounted on the folder and filled up, for the kernel's own ENOSPC (needs the right
// to mount; that variant is skipped without it).
//
// FullDiskTest is the fixture of such cases: a TEST_P over both kinds whose files live
// under data(), a folder on the disk in question. The tmpfs filler lives beside data(),
// never in it, so folder listings of data() show only what the test wrote.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/file_io.h"
#include "support/temp_dir.h"

namespace test_support {

enum class DiskKind { kSeam, kTmpfs };

inline std::string disk_kind_name(const ::testing::TestParamInfo<DiskKind>& info) {
  return info.param == DiskKind::kSeam ? "Seam" : "Tmpfs";
}

class FullDisk {
 public:
  static constexpr std::uint64_t kPage = 4096;

  // Creates `dir`; for kTmpfs mounts a 1 MiB tmpfs on it.
  FullDisk(DiskKind kind, std::filesystem::path dir) : kind_(kind), dir_(std::move(dir)) {
    std::filesystem::create_directories(dir_);
    if (kind_ == DiskKind::kTmpfs) {
      if (::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1m,mode=0755") != 0) {
        unavailable_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
        return;
      }
      mounted_ = true;
    }
    dir_ = std::filesystem::canonical(dir_);
  }
  ~FullDisk() {
    free();
    if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
  }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Empty when the disk is usable; otherwise why this variant cannot run here.
  const std::string& unavailable() const { return unavailable_; }
  const std::filesystem::path& dir() const { return dir_; }

  // From now on about `leave` more bytes fit under the folder (on tmpfs rounded up to
  // whole pages), then writes fail with ENOSPC.
  void fill(std::uint64_t leave = 0) {
    if (kind_ == DiskKind::kSeam) {
      common::set_write_fault(common::WriteFault{dir_.string() + "/", leave});
      return;
    }
    const auto filler = dir_ / ".filler";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    const std::vector<char> chunk(64 * 1024, 'f');
    while (::write(fd, chunk.data(), chunk.size()) > 0) {
    }
    const off_t size = ::lseek(fd, 0, SEEK_END);
    const off_t freed = static_cast<off_t>((leave + kPage - 1) / kPage * kPage);
    ASSERT_EQ(::ftruncate(fd, size > freed ? size - freed : 0), 0);
    ::close(fd);
  }

  // Room again.
  void free() {
    if (kind_ == DiskKind::kSeam) {
      common::set_write_fault(std::nullopt);
    } else if (mounted_) {
      std::error_code ec;
      std::filesystem::remove(dir_ / ".filler", ec);
    }
  }

 private:
  DiskKind kind_;
  std::filesystem::path dir_;
  bool mounted_ = false;
  std::string unavailable_;  // empty: usable
};

class FullDiskTest : public ::testing::TestWithParam<DiskKind> {
 protected:
  void SetUp() override {
    if (!disk_.unavailable().empty()) GTEST_SKIP() << disk_.unavailable();
    std::filesystem::create_directories(data());
  }
  // A folder on the disk under test.
  std::filesystem::path data() const { return disk_.dir() / "data"; }

  TempDir tmp_;
  FullDisk disk_{GetParam(), tmp_ / "disk"};
};

inline const auto kDiskKinds = ::testing::Values(DiskKind::kSeam, DiskKind::kTmpfs);

}  // namespace test_support

// Runs the TEST_P cases of `fixture` (a FullDiskTest) on both kinds of full disk.
#define OMBRIX_FULL_DISK_SUITE(fixture) \
  INSTANTIATE_TEST_SUITE_P(FullDisk, fixture, test_support::kDiskKinds, test_support::disk_kind_name)
