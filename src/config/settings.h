// `config::Settings`: the reads and saves of an instance's two settings documents, the
// instance settings (`<root>/.ombrix-app/settings.json`) and each project's `velmora.json`,
// with the caches and write locks they share.
//
// The process mode makes one and hands it to every server's state and command it starts
// (`config::settings()` is that one, for code that runs outside any server); a test makes
// its own. Two objects share no cache and no lock: every writer of one file in a process
// goes through the same object. Any thread may call every member.
//
// Instance settings. Loads never fail: a missing file gives the default record; a file
// that could not be read and had no usable backup has been moved aside (as
// `.corrupt-<time>`) and its path is remembered, so that every later load gives defaults
// marked `unreadable` and every save of such a record is refused, until a load reads a
// valid file there again. A file that merely vanished between two checks counts as
// missing, not as damaged. Read-modify-write callers hold config_write() from before the
// load until after the save; load and save take no lock of their own, so a holder may
// call both. The write lock comes first in the lock order; the cache and set-aside mutexes
// are held only for one lookup or change, never while a file is read or written.
//
// Project documents. Loads never fail and go through a cache keyed by path and checked
// against the file's modification time and size. A missing file is created with the
// defaults, or adopted once from a legacy `<project>/.velmora.json` (a byte-for-byte copy,
// mode 0600, marked by `velmora.json.adopted`). A damaged file without a usable backup is
// set aside and remembered like the instance settings. Every read-modify-write of one
// document holds velmora_write() for that project from before the load until after the
// save. The lock is recursive (a holder may call save_velmora and save_schedules, which
// take it too, so that a save by a caller without it can never fall between the check and
// the creation of a missing file's defaults) and comes after config_write() in the lock
// order; hold the lock of at most one project at a time (a load that creates a missing
// file takes that file's lock briefly). The `_in` forms take the state root explicitly;
// the others use config::STATE_ROOT.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/error.h"
#include "config/cached_document.h"
#include "config/runner_config.h"
#include "config/runner_config_file.h"
#include "config/velmora.h"
#include "config/velmora_file.h"

namespace config {

class Settings {
 public:
  Settings() = default;
  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // ---- instance settings ----------------------------------------------------------------

  // Blocks until the write lock of the instance settings is free.
  ConfigWrite config_write();
  RunnerConfigVersion runner_config_version(const std::filesystem::path& root) const;
  RunnerConfig load_runner_config(const std::filesystem::path& root);
  common::Result<void, ConfigSaveError> save_runner_config(const std::filesystem::path& root, const RunnerConfig& cfg);

  // The session length in force (session_minutes_of); 60 while the state root is unset or
  // empty. The form without a root is the process's (STATE_ROOT).
  std::int64_t session_minutes();
  std::int64_t session_minutes(const std::filesystem::path& root);

  // ---- project documents ----------------------------------------------------------------

  Velmora load_velmora_in(const StateRootPath& root, const std::filesystem::path& project);
  Velmora load_velmora(const std::filesystem::path& project);

  // Writes the whole document crash-safely (under the file's write lock); failures are
  // printed and returned.
  common::Result<void, ConfigSaveError> save_velmora_in(const StateRootPath& root, const std::filesystem::path& project,
                                                        const Velmora& doc);
  common::Result<void, ConfigSaveError> save_velmora(const std::filesystem::path& project, const Velmora& doc);

  // The project's document as the cache holds it, shared rather than copied; nothing when
  // the cache holds none for its file (never loaded, changed since it was read, set
  // aside). Reads no settings file and creates none: call it after a load.
  std::optional<VelmoraSnapshot> velmora_snapshot(const std::filesystem::path& project);

  std::vector<Schedule> load_schedules_in(const StateRootPath& root, const std::filesystem::path& project);
  std::vector<Schedule> load_schedules(const std::filesystem::path& project);
  // Replaces the schedules of the stored document (under the project's write lock).
  common::Result<void, ConfigSaveError> save_schedules_in(const StateRootPath& root,
                                                          const std::filesystem::path& project,
                                                          const std::vector<Schedule>& schedules);
  common::Result<void, ConfigSaveError> save_schedules(const std::filesystem::path& project,
                                                       const std::vector<Schedule>& schedules);

  // The write lock of one settings file, by its path.
  VelmoraWrite velmora_write_at(const std::filesystem::path& settings_file);
  VelmoraWrite velmora_write_in(const StateRootPath& root, const std::filesystem::path& project);
  VelmoraWrite velmora_write(const std::filesystem::path& project);

 private:
  // The document for a settings file that does not exist; called holding p's write lock.
  Velmora load_missing(const StateRootPath& root, const std::filesystem::path& project, const std::filesystem::path& p);

  std::mutex runner_write_;  // held across every read-modify-write of the instance settings
  StampCache<CachedRunnerConfig> runner_cache_;
  SetAsidePaths runner_set_aside_;
  std::atomic<std::uint64_t> runner_saves_{0};  // saves attempted, whatever their outcome

  StampCache<CachedVelmora> velmora_cache_;
  SetAsidePaths velmora_set_aside_;
  // One recursive lock per settings file; entries live as long as this object.
  std::mutex velmora_locks_mu_;
  std::map<std::filesystem::path, std::unique_ptr<std::recursive_mutex>> velmora_locks_;  // guarded by the above
};

// The process's settings, made on first use: the one the process mode hands to its servers
// and commands, and the one for code that runs outside any server.
Settings& settings();

}  // namespace config
