// The environment file of one container step: the step's variables as KEY=value lines,
// handed to docker exec --env-file. The values may be secrets, so the file is created new
// (never through a link, never over an existing file) with mode 0600 in a folder that only
// this user may enter, and removed as soon as the step has started using it. Files that a
// crashed process left behind are swept on first use in each process. Any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace container {

// The owner-only folder under the system temporary folder that holds the env files.
std::filesystem::path env_file_dir();

// Writes `content` to a fresh "ombrix-env-<nanoseconds>" file there; its path.
common::Result<std::filesystem::path> write_env_file(std::string_view content);

// Removes the env files older than ten minutes (a step's docker exec reads its file at
// once); runs once per process, later calls do nothing.
void sweep_env_files();

// Deletes the file when dropped (errors ignored).
class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace container
