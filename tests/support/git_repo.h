// A bare git repository with a working clone that pushes to it, in a folder of its own,
// for tests that clone, pull and ask remotes. Built with the real git program.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/temp_dir.h"

namespace test_support {

// Runs a shell line and throws when it fails (set-up only: the paths are the test's own).
inline void sh(const std::string& line) {
  if (std::system(line.c_str()) != 0) throw std::runtime_error("failed: " + line);
}

class GitRemote {
 public:
  // A bare repository "remote.git" whose branch "main" holds one commit "first".
  GitRemote() {
    sh("git init -q --bare -b main " + bare().string());
    sh("git init -q -b main " + work().string());
    commit("README.md", "hello\n", "first");
  }
  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path bare() const { return dir_ / "remote.git"; }
  std::filesystem::path work() const { return dir_ / "work"; }
  std::string url() const { return bare().string(); }

  // Commits one file on "main" and pushes it.
  void commit(const std::string& file, const std::string& content, const std::string& subject) {
    write_file(work() / file, content);
    sh("cd " + work().string() + " && git add -A && git -c user.name=t -c user.email=t@example.com commit -q -m '" +
       subject + "' && git push -q " + bare().string() + " main 2>/dev/null");
  }

 private:
  TempDir dir_;
};

}  // namespace test_support
