#include "config/runner_config_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <system_error>

#include "common/console.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "config/state_root.h"

namespace config {

namespace runner_config_cache {
Cache C;
}
namespace set_aside_paths {
Set PATHS;
}
std::mutex RUNNER_CONFIG_WRITE;

namespace {

// Saves attempted by this process, whatever their outcome.
std::atomic<std::uint64_t> SAVES{0};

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

ConfigWrite config_write() { return ConfigWrite(RUNNER_CONFIG_WRITE); }

std::filesystem::path runner_config_path(const std::filesystem::path& root) {
  return root / std::string(config::kAppDir) / "settings.json";
}

bool runner_config_exists(const std::filesystem::path& root) {
  return file_stamp(runner_config_path(root)).has_value();
}

RunnerConfigVersion runner_config_version(const std::filesystem::path& root) {
  // The count first: a save that ends between the two reads shows in the stamp.
  RunnerConfigVersion v;
  v.saves = SAVES.load(std::memory_order_acquire);
  v.stamp = file_stamp(runner_config_path(root));
  return v;
}

RunnerConfig load_runner_config(const std::filesystem::path& root) {
  const auto p = runner_config_path(root);
  auto& aside = config::set_aside_paths::PATHS;
  if (!file_stamp(p)) return defaults(aside.contains(p));
  return config::load_cached(
      p, config::runner_config_cache::C, &CachedRunnerConfig::config, aside, [] { return defaults(true); },
      // Vanished between the checks: missing, not damaged.
      [&] { return defaults(aside.contains(p)); });
}

ConfigSaveError ConfigSaveError::unreadable(const std::filesystem::path& path, std::string file_name) {
  common::err_line("  " + path.string() +
                   " could not be read and was set aside; refusing to overwrite it with an "
                   "empty configuration.");
  return ConfigSaveError{Kind::kUnreadable, std::move(file_name), ""};
}

common::Result<void, ConfigSaveError> save_runner_config(const std::filesystem::path& root, const RunnerConfig& cfg) {
  const auto p = runner_config_path(root);
  if (cfg.unreadable) {
    return {ConfigSaveError::unreadable(p, "settings.json")};
  }
  std::error_code ec;
  std::filesystem::create_directories(p.parent_path(), ec);  // the write reports failures
  auto written = config::write_json_atomic(p, cfg);
  config::runner_config_cache::C.erase(p);
  SAVES.fetch_add(1, std::memory_order_acq_rel);
  if (!written.ok()) {
    const std::string why = written.error().to_string();
    common::err_line("  Failed to write " + p.string() + ": " + why);
    return {ConfigSaveError{ConfigSaveError::Kind::kWrite, "settings.json", why}};
  }
  return {};
}

std::int64_t session_minutes_of(const RunnerConfig& cfg) {
  if (!cfg.session_minutes) return 60;
  return std::clamp<std::int64_t>(*cfg.session_minutes, 5, 10080);
}

std::int64_t session_minutes() { return session_minutes(STATE_ROOT.get().value_or(std::filesystem::path{})); }

std::int64_t session_minutes(const std::filesystem::path& root) {
  if (root.empty()) return 60;
  return session_minutes_of(load_runner_config(root));
}

}  // namespace config
