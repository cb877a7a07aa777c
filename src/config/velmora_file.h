// Project state folders and the per-project settings file.
//
// Each project has a state folder `<instance projects folder>/<key>`, the key being the
// project folder's last component (cleaned) and an FNV-1a hash of its path text; older
// versions used a slightly different hash (the legacy key), and a folder still under that
// key is renamed once. The folder holds `velmora.json`. Without a state root there are no
// state folders and the document is `<project>/.velmora.json`.
//
// Loads never fail and go through a process-wide cache keyed by path and checked against
// the file's modification time and size. A missing file is created with the defaults, or
// adopted once from a legacy `<project>/.velmora.json` (a byte-for-byte copy, mode 0600,
// marked by `velmora.json.adopted`). A damaged file without a usable backup is set aside
// (`.corrupt-<time>`, by the crash-safe reader) and its path remembered: loads then answer
// defaults marked `unreadable`, nothing recreates the file, and saves of such documents are
// refused, until a load reads a valid file there again.
//
// Every read-modify-write of one document holds velmora_write() for that project from
// before the load until after the save, so that writers never lose each other's changes.
// The lock is recursive (a holder may call save_velmora and save_schedules, which take it
// too, so that a save by a caller without it can never fall between the check and the
// creation of a missing file's defaults) and comes after config::config_write() in the lock
// order; hold the lock of at most one project at a time (a load that creates a missing
// file takes that file's lock briefly). The `_in` forms take the state root explicitly;
// the others use config::STATE_ROOT. Any thread may call these functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/runner_config_file.h"
#include "config/velmora.h"

namespace config {

using StateRootPath = std::optional<std::filesystem::path>;

inline constexpr std::uint64_t kFnvPrime = 0x100000001b3ULL;  // common::kPrime
inline constexpr std::uint64_t kLegacyFnvMultiplier = 0x1000000001b3ULL;

// `<name>-<16 hex digits>` for the path text exactly as given (see above).
std::string project_key_with(const std::filesystem::path& project, std::uint64_t multiplier,
                             std::size_t (*dashes)(char32_t));
std::string project_key(const std::filesystem::path& project);         // the current key
std::string legacy_project_key(const std::filesystem::path& project);  // the key of older versions

namespace state_dir_in {
// Legacy state folders that could not be moved in this process (used where they are).
struct Stuck {
  std::mutex mu;  // held across one whole resolution, rename included
  std::set<std::filesystem::path> paths;
};
extern Stuck STUCK;
}  // namespace state_dir_in

struct CachedVelmora {
  Velmora doc;
  FileStamp stamp;
  // `doc` shared with the snapshots taken of this entry; made by the first of them.
  std::shared_ptr<const Velmora> shared;
};

// A document as the cache read it from `file`, with the stamp the file had then: the
// document is what the file holds for as long as the file keeps that stamp.
struct VelmoraSnapshot {
  std::filesystem::path file;
  FileStamp stamp;
  std::shared_ptr<const Velmora> doc;

  // Whether the file still has the stamp (one status of the file; reads nothing).
  bool fresh() const;
};
namespace velmora_cache {
using Cache = config::StampCache<CachedVelmora>;
extern Cache C;
}  // namespace velmora_cache

// The state folder (never created here; a legacy-keyed one may be renamed), or nothing
// without a state root.
std::optional<std::filesystem::path> project_state_dir_in(const StateRootPath& root,
                                                          const std::filesystem::path& project);
std::optional<std::filesystem::path> project_state_dir(const std::filesystem::path& project);

std::filesystem::path velmora_path_in(const StateRootPath& root, const std::filesystem::path& project);
std::filesystem::path velmora_path(const std::filesystem::path& project);

Velmora load_velmora_in(const StateRootPath& root, const std::filesystem::path& project);
Velmora load_velmora(const std::filesystem::path& project);

// Writes the whole document crash-safely (under the file's write lock); failures are
// printed and returned.
common::Result<void, ConfigSaveError> save_velmora_in(const StateRootPath& root, const std::filesystem::path& project,
                                                      const Velmora& doc);
common::Result<void, ConfigSaveError> save_velmora(const std::filesystem::path& project, const Velmora& doc);

void invalidate_velmora_cache(const std::filesystem::path& settings_file);

// The project's document as the cache holds it, shared rather than copied; nothing when the
// cache holds none for its file (never loaded, changed since it was read, set aside). Reads
// no settings file and creates none: call it after a load.
std::optional<VelmoraSnapshot> velmora_snapshot(const std::filesystem::path& project);

std::vector<Schedule> load_schedules_in(const StateRootPath& root, const std::filesystem::path& project);
std::vector<Schedule> load_schedules(const std::filesystem::path& project);
// Replaces the schedules of the stored document (under the project's write lock).
common::Result<void, ConfigSaveError> save_schedules_in(const StateRootPath& root, const std::filesystem::path& project,
                                                        const std::vector<Schedule>& schedules);
common::Result<void, ConfigSaveError> save_schedules(const std::filesystem::path& project,
                                                     const std::vector<Schedule>& schedules);

// The write lock of one settings file (by its path; shared by every writer in the process).
using VelmoraWrite = std::unique_lock<std::recursive_mutex>;
VelmoraWrite velmora_write_at(const std::filesystem::path& settings_file);
VelmoraWrite velmora_write_in(const StateRootPath& root, const std::filesystem::path& project);
VelmoraWrite velmora_write(const std::filesystem::path& project);

}  // namespace config
