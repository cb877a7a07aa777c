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

namespace state_dir_in {
Stuck STUCK;
}
namespace velmora_cache {
Cache C;
}

namespace {

// Paths of `velmora.json` files set aside after a damaged read with no usable backup.
config::SetAsidePaths VELMORA_SET_ASIDE;

// One recursive lock per settings file; entries live for the process (one per project).
struct WriteLocks {
  std::mutex mu;
  std::map<fs::path, std::unique_ptr<std::recursive_mutex>> locks;  // guarded by mu
};
WriteLocks WRITE_LOCKS;

std::size_t utf16_units(char32_t cp) { return cp > 0xFFFF ? 2 : 1; }
std::size_t one(char32_t) { return 1; }

Velmora unreadable_defaults() {
  Velmora doc;
  doc.unreadable = true;
  return doc;
}

// A plain create-or-truncate write (not the crash-safe writer), mode 0600. A failed write
// removes what it wrote: a partial copy would later read as a damaged settings file (and
// be set aside), a partial marker would block an adoption that never happened.
bool write_plain(const fs::path& p, std::string_view text) {
  common::WriteOptions options;
  options.mode = 0600;
  return common::write_file(p, text, options).ok();
}

std::optional<std::string> read_text(const fs::path& p) {
  auto bytes = common::read_file(p);
  if (!bytes.ok()) return std::nullopt;
  return std::move(bytes).value();
}

// The document for a settings file that does not exist. Called holding p's write lock, so
// that creating the defaults can never overwrite a document another writer just saved.
Velmora load_missing(const StateRootPath& root, const fs::path& project, const fs::path& p) {
  // A damaged file was moved aside: never recreate it from defaults.
  if (VELMORA_SET_ASIDE.contains(p)) return unreadable_defaults();

  fs::path marker = p;
  marker.replace_extension(".json.adopted");
  const auto start_fresh = [&] {
    Velmora doc;
    (void)save_velmora_in(root, project, doc);
    return doc;
  };
  if (common::exists(marker)) return start_fresh();

  const fs::path legacy = project / ".velmora.json";
  const auto text = read_text(legacy);
  if (!text || !common::is_valid(*text)) return start_fresh();
  auto doc = common::decode_text<Velmora>(*text, common::Naming::kHideValues);
  if (!doc.ok()) return start_fresh();

  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  if (!write_plain(p, *text)) return start_fresh();
  (void)write_plain(marker, legacy.string() + "\n");
  common::err_line("  [migrate] copied " + legacy.string() + " -> " + p.string() +
                   " (the original is left in the project)");
  return std::move(doc).value();
}

}  // namespace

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

  std::lock_guard lock(config::state_dir_in::STUCK.mu);
  if (config::state_dir_in::STUCK.paths.count(legacy) != 0) return legacy;
  if (common::exists(current)) return current;
  if (!common::is_directory(legacy)) return current;
  if (::rename(legacy.c_str(), current.c_str()) == 0) return current;
  const int e = errno;
  if (common::is_directory(current) && !common::exists(legacy)) return current;  // another process moved it
  common::err_line("  Could not move " + legacy.string() + " to " + current.string() + ": " +
                   common::Error::errno_text(e) + "; using it where it is until the next start");
  config::state_dir_in::STUCK.paths.insert(legacy);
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

VelmoraWrite velmora_write_at(const fs::path& settings_file) {
  std::recursive_mutex* mu = nullptr;
  {
    std::lock_guard lock(WRITE_LOCKS.mu);
    auto& slot = WRITE_LOCKS.locks[settings_file];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    mu = slot.get();
  }
  return VelmoraWrite(*mu);
}

VelmoraWrite velmora_write_in(const StateRootPath& root, const fs::path& project) {
  return velmora_write_at(velmora_path_in(root, project));
}

VelmoraWrite velmora_write(const fs::path& project) { return velmora_write_in(STATE_ROOT.get(), project); }

Velmora load_velmora_in(const StateRootPath& root, const fs::path& project) {
  const fs::path p = velmora_path_in(root, project);
  if (!file_stamp(p)) {
    auto lock = velmora_write_at(p);
    if (!file_stamp(p)) return load_missing(root, project, p);
    // Created meanwhile by another writer: read it like any other file.
  }

  return config::load_cached(p, config::velmora_cache::C, &CachedVelmora::doc, VELMORA_SET_ASIDE, unreadable_defaults,
                             // Vanished between the checks: defaults for now, not saved.
                             [&] {
                               Velmora doc;
                               doc.unreadable = VELMORA_SET_ASIDE.contains(p);
                               return doc;
                             });
}

Velmora load_velmora(const fs::path& project) { return load_velmora_in(STATE_ROOT.get(), project); }

common::Result<void, ConfigSaveError> save_velmora_in(const StateRootPath& root, const fs::path& project,
                                                      const Velmora& doc) {
  const fs::path p = velmora_path_in(root, project);
  const auto lock = velmora_write_at(p);
  const std::string file_name = p.filename().string();
  if (doc.unreadable) {
    return {ConfigSaveError::unreadable(p, file_name)};
  }
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);  // the write reports failures
  auto written = config::write_json_atomic(p, doc);
  invalidate_velmora_cache(p);
  if (!written.ok()) {
    const std::string why = written.error().to_string();
    common::err_line("  Failed to write " + p.string() + ": " + why);
    return {ConfigSaveError{ConfigSaveError::Kind::kWrite, file_name, why}};
  }
  return {};
}

common::Result<void, ConfigSaveError> save_velmora(const fs::path& project, const Velmora& doc) {
  return save_velmora_in(STATE_ROOT.get(), project, doc);
}

void invalidate_velmora_cache(const fs::path& settings_file) { config::velmora_cache::C.erase(settings_file); }

bool VelmoraSnapshot::fresh() const {
  const auto now = file_stamp(file);
  return now && now->has_mtime && *now == stamp;
}

std::optional<VelmoraSnapshot> velmora_snapshot(const fs::path& project) {
  fs::path p = velmora_path(project);
  auto& cache = config::velmora_cache::C;
  std::lock_guard lock(cache.mu);
  const auto it = cache.entries.find(p);
  if (it == cache.entries.end()) return std::nullopt;
  CachedVelmora& entry = it->second;
  if (!entry.shared) entry.shared = std::make_shared<const Velmora>(entry.doc);
  return VelmoraSnapshot{std::move(p), entry.stamp, entry.shared};
}

std::vector<Schedule> load_schedules_in(const StateRootPath& root, const fs::path& project) {
  return load_velmora_in(root, project).schedules;
}

std::vector<Schedule> load_schedules(const fs::path& project) { return load_schedules_in(STATE_ROOT.get(), project); }

common::Result<void, ConfigSaveError> save_schedules_in(const StateRootPath& root, const fs::path& project,
                                                        const std::vector<Schedule>& schedules) {
  auto lock = velmora_write_in(root, project);
  Velmora doc = load_velmora_in(root, project);
  doc.schedules = schedules;
  return save_velmora_in(root, project, doc);
}

common::Result<void, ConfigSaveError> save_schedules(const fs::path& project, const std::vector<Schedule>& schedules) {
  return save_schedules_in(STATE_ROOT.get(), project, schedules);
}

}  // namespace config
