// Running a copy of a program (the test binary by default) as an unprivileged user
// (65534), for tests that need permission to be refused: everything here runs as root,
// which no file mode stops.
//
// The user must be able to reach the program it runs, and the checkout may lie under a
// folder other users cannot enter (a clone in /root or in a `mktemp -d` folder). So the
// binary is copied into a fresh temporary folder of its own that every user may enter,
// and the copy is what runs; the test's own files must be reachable by the user too.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace test_support {

inline constexpr uid_t kUnprivilegedUser = 65534;

class UnprivilegedSelf {
 public:
  explicit UnprivilegedSelf(const std::filesystem::path& program = std::filesystem::read_symlink("/proc/self/exe")) {
    ::chmod(dir_.path().c_str(), 0755);
    exe_ = dir_ / program.filename();
    std::filesystem::copy_file(program, exe_);
    ::chmod(exe_.c_str(), 0755);
  }

  // The command line that runs the copy as the unprivileged user, up to the copy's path;
  // the caller may put `env NAME=VALUE …` between the two.
  static std::vector<std::string> prefix() {
    const std::string id = std::to_string(kUnprivilegedUser);
    return {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"};
  }
  const std::filesystem::path& exe() const { return exe_; }

 private:
  TempDir dir_;
  std::filesystem::path exe_;
};

}  // namespace test_support
