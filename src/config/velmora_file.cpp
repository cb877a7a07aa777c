/*
 * Turns a project folder into a key, and the key into the paths of its state folder and settings
 * file. project_key_with does the hashing and cleaning for both the current and the legacy key,
 * which differ in the multiplier and in how many dashes a replaced character gives.
 * project_state_dir_in tries the two folders in turn, moves a legacy one to its current name and
 * remembers a failed move in STUCK. Asking for a path can therefore rename a folder on disk.
 */
#include "config/velmora_file.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "common/console.h"
#include "common/file_io.h"
#include "common/fnv.h"
#include "common/utf8.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "config/state_root.h"

namespace config {

namespace fs = std::filesystem;

namespace {

// Legacy state folders that could not be moved in this process (used where they are): a
// fact of the file system, the same for every settings object.
struct Stuck {
  std::mutex mu;  // held across one whole resolution, rename included
  std::set<fs::path> paths;
};
Stuck STUCK;

// A folder named "a", U+1F600, "b" becomes "a--b" in the current key, but "a-b" in the legacy one.
std::size_t utf16_units(char32_t cp) { return cp > 0xFFFF ? 2 : 1; }
std::size_t one(char32_t) { return 1; }

}  // namespace

// The hash covers the whole path text, so folders of the same name in different places get
// different keys. The name "my app!" maps to "my-app-", is trimmed to "my-app", then takes a dash
// and the hash; a name with nothing to keep leaves just the dash and the hash.
std::string project_key_with(const fs::path& project, std::uint64_t multiplier, std::size_t (*dashes)(char32_t)) {
  const std::string text = common::decode_lossy(project.string());
  const std::uint64_t h = common::fnv1a64(text, multiplier);
  const std::string name = common::last_component(text).value_or("project");
  std::string mapped;
  std::size_t pos = 0;
  while (pos < name.size()) {
    const unsigned char c = static_cast<unsigned char>(name[pos]);
    const bool keep =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (keep) {
      mapped += static_cast<char>(c);
      ++pos;
      continue;
    }
    const char32_t cp = common::next_code_point(name, pos);
    mapped.append(dashes(cp), '-');
  }
  const auto first = mapped.find_first_not_of('-');
  mapped = first == std::string::npos ? std::string() : mapped.substr(first, mapped.find_last_not_of('-') - first + 1);
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
  return mapped + "-" + hex;
}

std::string project_key(const fs::path& project) { return project_key_with(project, kFnvPrime, &utf16_units); }

std::string legacy_project_key(const fs::path& project) {
  return project_key_with(project, kLegacyFnvMultiplier, &one);
}

std::optional<fs::path> project_state_dir_in(const StateRootPath& root, const fs::path& project) {
  if (!root) return std::nullopt;
  const fs::path projects = config::instance_dir(*root, "projects");
  const fs::path current = projects / project_key(project);
  const fs::path legacy = projects / legacy_project_key(project);

  std::lock_guard lock(STUCK.mu);
  // Checked first, so that one process stays with the same folder even if the current one appears
  // later.
  if (STUCK.paths.count(legacy) != 0) return legacy;
  // When both folders exist the current one wins and the legacy one is left untouched.
  if (common::exists(current)) return current;
  if (!common::is_directory(legacy)) return current;
  if (::rename(legacy.c_str(), current.c_str()) == 0) return current;
  // Saved at once, because the checks below may overwrite errno.
  const int e = errno;
  if (common::is_directory(current) && !common::exists(legacy)) return current;  // another process moved it
  common::err_line("  Could not move " + legacy.string() + " to " + current.string() + ": " +
                   common::Error::errno_text(e) + "; using it where it is until the next start");
  STUCK.paths.insert(legacy);
  return legacy;
}

std::optional<fs::path> project_state_dir(const fs::path& project) {
  return project_state_dir_in(STATE_ROOT.get(), project);
}

fs::path velmora_path_in(const StateRootPath& root, const fs::path& project) {
  if (auto dir = project_state_dir_in(root, project)) return *dir / "velmora.json";
  return project / ".velmora.json";
}

fs::path velmora_path(const fs::path& project) { return velmora_path_in(STATE_ROOT.get(), project); }

bool VelmoraSnapshot::fresh() const {
  const auto now = file_stamp(file);
  // Without a modification time a change could go unseen, so such a file counts as changed.
  return now && now->has_mtime && *now == stamp;
}

}  // namespace config
