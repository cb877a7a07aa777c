#include "config/runner_config_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "common/console.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "config/state_root.h"

namespace auth {

namespace runner_config_cache {
Cache C;
}
namespace set_aside_paths {
Set PATHS;
}
std::mutex RUNNER_CONFIG_WRITE;

namespace {

bool is_set_aside(const std::filesystem::path& p) {
  std::lock_guard lock(set_aside_paths::PATHS.mu);
  return set_aside_paths::PATHS.paths.count(p) != 0;
}

void set_aside(const std::filesystem::path& p, bool aside) {
  std::lock_guard lock(set_aside_paths::PATHS.mu);
  if (aside) {
    set_aside_paths::PATHS.paths.insert(p);
  } else {
    set_aside_paths::PATHS.paths.erase(p);
  }
}

RunnerConfig defaults(bool unreadable) {
  RunnerConfig cfg;
  cfg.unreadable = unreadable;
  return cfg;
}

}  // namespace

std::string ConfigSaveError::to_string() const {
  if (kind == Kind::kUnreadable) {
    return file_name +
           " could not be read and was set aside; nothing was saved. Restore it from its "
           ".corrupt- copy.";
  }
  return file_name + " could not be written; nothing was saved: " + io_error;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.has_mtime = true;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = st.st_mtim.tv_nsec;
  return s;
}

bool same_file_state(const std::filesystem::path& path, const FileStamp& earlier) {
  const auto now = file_stamp(path);
  if (!now) return false;
  if (now->size != earlier.size) return false;
  if (now->has_mtime && earlier.has_mtime)
    return now->mtime_sec == earlier.mtime_sec && now->mtime_nsec == earlier.mtime_nsec;
  return now->has_mtime == earlier.has_mtime;
}

ConfigWrite config_write() { return ConfigWrite(RUNNER_CONFIG_WRITE); }

std::filesystem::path runner_config_path(const std::filesystem::path& root) {
  return root / std::string(paths::kAppDir) / "settings.json";
}

bool runner_config_exists(const std::filesystem::path& root) {
  return file_stamp(runner_config_path(root)).has_value();
}

RunnerConfig load_runner_config(const std::filesystem::path& root) {
  const auto p = runner_config_path(root);
  if (!file_stamp(p)) return defaults(is_set_aside(p));

  const auto stamp = file_stamp(p);
  if (stamp && stamp->has_mtime) {
    std::lock_guard lock(runner_config_cache::C.mu);
    const auto it = runner_config_cache::C.entries.find(p);
    if (it != runner_config_cache::C.entries.end() && it->second.stamp == *stamp)
      return it->second.config;
  }

  auto read = config_file::read_json_file_checked<RunnerConfig>(p);
  RunnerConfig result;
  if (read.record) {
    set_aside(p, false);
    result = std::move(*read.record);
  } else if (read.damaged) {
    set_aside(p, true);
    result = defaults(true);
  } else {
    // Vanished between the checks: missing, not damaged.
    return defaults(is_set_aside(p));
  }

  if (stamp && stamp->has_mtime && same_file_state(p, *stamp)) {
    std::lock_guard lock(runner_config_cache::C.mu);
    runner_config_cache::C.entries.insert_or_assign(p, CachedRunnerConfig{result, *stamp});
  }
  return result;
}

common::Result<void, ConfigSaveError> save_runner_config(const std::filesystem::path& root,
                                                         const RunnerConfig& cfg) {
  const auto p = runner_config_path(root);
  if (cfg.unreadable) {
    console::err_line("  " + p.string() +
                      " could not be read and was set aside; refusing to overwrite it with an "
                      "empty configuration.");
    return {ConfigSaveError{ConfigSaveError::Kind::kUnreadable, "settings.json", ""}};
  }
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);  // the write reports failures
  auto written = config_file::write_json_atomic(p, cfg);
  if (!written.ok()) {
    const std::string why = written.error().to_string();
    console::err_line("  Failed to write " + p.string() + ": " + why);
    return {ConfigSaveError{ConfigSaveError::Kind::kWrite, "settings.json", why}};
  }
  std::lock_guard lock(runner_config_cache::C.mu);
  runner_config_cache::C.entries.erase(p);
  return {};
}

std::int64_t session_minutes_of(const RunnerConfig& cfg) {
  if (!cfg.session_minutes) return 60;
  return std::clamp<std::int64_t>(*cfg.session_minutes, 5, 10080);
}

std::int64_t session_minutes() {
  const auto root = STATE_ROOT.get();
  if (!root) return 60;
  return session_minutes_of(load_runner_config(*root));
}

}  // namespace auth
