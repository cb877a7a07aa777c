// Loading and saving the instance settings `<root>/.ombrix-app/settings.json`, with a
// process-wide cache and the write lock of every read-modify-write cycle.
//
// Loads never fail: a missing file gives the default record; a file that could not be
// read and had no usable backup has been moved aside (as `.corrupt-<time>`) and its path
// is remembered, so that every later load gives defaults marked `unreadable` and every
// save of such a record is refused, until a load reads a valid file there again. A file
// that merely vanished between two checks counts as missing, not as damaged.
//
// Read-modify-write callers hold config::config_write() from before the load until after
// the save; load and save take no lock of their own, so a holder may call both. The write
// lock comes first in the lock order; the cache and set-aside mutexes are held only for
// one lookup or change, never while a file is read or written. Any thread may call these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "common/error.h"
#include "config/cached_document.h"
#include "config/runner_config.h"

namespace config {

// Why a save did not happen. The display texts are fixed (subsystem 6 answers 503 for
// kUnreadable and 500 for kWrite with this text as the message).
struct ConfigSaveError {
  enum class Kind { kUnreadable, kWrite };
  Kind kind = Kind::kWrite;
  std::string file_name = "settings.json";  // the document's file name, for the texts
  std::string io_error;                     // kWrite: the operating system's error

  std::string to_string() const;
  common::Error to_error() const { return common::Error(to_string()); }

  // The refusal to save over the set-aside document at `path`, printed on standard error
  // first; `file_name` names it in the texts.
  static ConfigSaveError unreadable(const std::filesystem::path& path, std::string file_name);
};

struct CachedRunnerConfig {
  RunnerConfig config;
  FileStamp stamp;
};

namespace runner_config_cache {
using Cache = config::StampCache<CachedRunnerConfig>;
extern Cache C;
}  // namespace runner_config_cache

namespace set_aside_paths {
using Set = config::SetAsidePaths;
extern Set PATHS;
}  // namespace set_aside_paths

// Held across every read-modify-write of the instance settings.
extern std::mutex RUNNER_CONFIG_WRITE;
using ConfigWrite = std::unique_lock<std::mutex>;
// Blocks until the write lock is free.
ConfigWrite config_write();

std::filesystem::path runner_config_path(const std::filesystem::path& root);
bool runner_config_exists(const std::filesystem::path& root);

// One state of the instance settings: the file's stamp (none: no file) and the number of
// saves this process attempted. A reader that keeps what it derived from the settings
// takes the version before it loads them and loads them again only once the version
// differs; a save by this process always changes it, a change by another one through the
// file's stamp.
struct RunnerConfigVersion {
  std::optional<FileStamp> stamp;
  std::uint64_t saves = 0;
  bool operator==(const RunnerConfigVersion&) const = default;
};
RunnerConfigVersion runner_config_version(const std::filesystem::path& root);
RunnerConfig load_runner_config(const std::filesystem::path& root);
common::Result<void, ConfigSaveError> save_runner_config(const std::filesystem::path& root, const RunnerConfig& cfg);

// The session length in force, in minutes: 60 while the state root is unset or the
// settings hold no `session_minutes`, otherwise that value clamped to 5..10080. The form
// without a root is the process's (STATE_ROOT); the instance's takes its root (the empty
// path for none).
std::int64_t session_minutes();
std::int64_t session_minutes(const std::filesystem::path& root);
std::int64_t session_minutes_of(const RunnerConfig& cfg);

}  // namespace config
