// Project state folders and the per-project settings file.
//
// Each project has a state folder `<instance projects folder>/<key>`, the key being the
// project folder's last component (cleaned) and an FNV-1a hash of its path text; older
// versions used a slightly different hash (the legacy key), and a folder still under that
// key is renamed once. The folder holds `velmora.json`. Without a state root there are no
// state folders and the document is `<project>/.velmora.json`.
//
// The document's reads, saves, cache and write locks are config::Settings's
// (config/settings.h). The `_in` forms take the state root explicitly; the others use
// config::STATE_ROOT. Any thread may call these functions.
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

// The state folder (never created here; a legacy-keyed one may be renamed), or nothing
// without a state root.
std::optional<std::filesystem::path> project_state_dir_in(const StateRootPath& root,
                                                          const std::filesystem::path& project);
std::optional<std::filesystem::path> project_state_dir(const std::filesystem::path& project);

std::filesystem::path velmora_path_in(const StateRootPath& root, const std::filesystem::path& project);
std::filesystem::path velmora_path(const std::filesystem::path& project);

// The write lock of one settings file (config::Settings::velmora_write).
using VelmoraWrite = std::unique_lock<std::recursive_mutex>;

}  // namespace config
