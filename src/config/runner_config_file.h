// The instance settings file `<root>/.ombrix-app/settings.json`: where it is, how a save
// fails, and the version a reader compares. Its reads, saves, cache and write lock are
// config::Settings's (config/settings.h). Any thread may call these functions.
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

// The write lock of the instance settings (config::Settings::config_write).
using ConfigWrite = std::unique_lock<std::mutex>;

std::filesystem::path runner_config_path(const std::filesystem::path& root);
bool runner_config_exists(const std::filesystem::path& root);

// One state of the instance settings: the file's stamp (none: no file) and the number of
// saves the settings object attempted. A reader that keeps what it derived from the settings
// takes the version before it loads them and loads them again only once the version
// differs; a save through that object always changes it, a change by another one through the
// file's stamp.
struct RunnerConfigVersion {
  std::optional<FileStamp> stamp;
  std::uint64_t saves = 0;
  bool operator==(const RunnerConfigVersion&) const = default;
};

// The session length of these settings, in minutes: 60 when they hold no
// `session_minutes`, otherwise that value clamped to 5..10080.
std::int64_t session_minutes_of(const RunnerConfig& cfg);

}  // namespace config
