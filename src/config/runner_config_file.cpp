/*
 * Locates the instance settings file, words the errors of a failed save and works out the session
 * length.
 */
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

std::string ConfigSaveError::to_string() const {
  if (kind == Kind::kUnreadable) {
    return file_name +
           " could not be read and was set aside; nothing was saved. Restore it from its "
           ".corrupt- copy.";
  }
  return file_name + " could not be written; nothing was saved: " + io_error;
}

std::filesystem::path runner_config_path(const std::filesystem::path& root) {
  return root / std::string(config::kAppDir) / "settings.json";
}

// Existence means that a stamp can be taken of the file; its content is not read.
bool runner_config_exists(const std::filesystem::path& root) {
  return file_stamp(runner_config_path(root)).has_value();
}

// The console line gives the full path, while the returned error carries only the file name, so
// its text does not reveal where the state root lies.
ConfigSaveError ConfigSaveError::unreadable(const std::filesystem::path& path, std::string file_name) {
  common::err_line("  " + path.string() +
                   " could not be read and was set aside; refusing to overwrite it with an "
                   "empty configuration.");
  return ConfigSaveError{Kind::kUnreadable, std::move(file_name), ""};
}

// Out-of-range values are pulled to the nearest limit, not rejected: 0 gives 5, 20000 gives 10080,
// which is seven days.
std::int64_t session_minutes_of(const RunnerConfig& cfg) {
  if (!cfg.session_minutes) return 60;
  return std::clamp<std::int64_t>(*cfg.session_minutes, 5, 10080);
}

}  // namespace config
