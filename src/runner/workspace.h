// Run workspaces: uniquely named scratch folders owned by one piece of work (a terminal
// test run, an image build context, a project listing probe, a pre-run script after a
// pull) and removed with everything in them when the owner lets go.
//
// The folder is named "ombrix-<prefix>-<nanoseconds since the epoch>-<counter>" under its
// base folder. Missing parents are created (0777 before the umask); the folder itself is
// created exclusively with mode 0700, so an existing folder or link of that name, whoever
// put it there, is never taken over: the name is then drawn again. A workspace is its
// folder's sole owner; it moves but is never copied. Any thread may create workspaces.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace runner {

// Advanced by one for every name drawn, so names drawn in the same nanosecond still differ.
extern std::atomic<std::uint64_t> WORKSPACE_SEQ;

class Workspace {
 public:
  // Under TMPDIR, or /tmp when it is unset or empty.
  static common::Result<Workspace> create(std::string_view prefix);
  // Fails with "Failed to create run workspace <path>" and the system's error. The names
  // are stamped with the clock's wall time.
  static common::Result<Workspace> create_in(const std::filesystem::path& base, std::string_view prefix,
                                             const common::Clock& clock = common::real_clock());

  Workspace(Workspace&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  Workspace& operator=(Workspace&& other) noexcept;
  Workspace(const Workspace&) = delete;
  Workspace& operator=(const Workspace&) = delete;
  // Removes the folder and its contents; a failure (already gone, not permitted) is ignored.
  ~Workspace();

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit Workspace(std::filesystem::path path) : path_(std::move(path)) {}
  void remove();

  std::filesystem::path path_;  // empty once moved from
};

}  // namespace runner
