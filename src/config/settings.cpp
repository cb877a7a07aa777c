#include "config/settings.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "common/console.h"
#include "common/file_io.h"
#include "common/utf8.h"
#include "config/config_file.h"
#include "config/state_root.h"

namespace config {

namespace fs = std::filesystem;

namespace {

RunnerConfig runner_defaults(bool unreadable) {
  RunnerConfig cfg;
  cfg.unreadable = unreadable;
  return cfg;
}

Velmora unreadable_velmora() {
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

}  // namespace

// ---- instance settings ------------------------------------------------------------------

ConfigWrite Settings::config_write() { return ConfigWrite(runner_write_); }

RunnerConfigVersion Settings::runner_config_version(const fs::path& root) const {
  // The count first: a save that ends between the two reads shows in the stamp.
  RunnerConfigVersion v;
  v.saves = runner_saves_.load(std::memory_order_acquire);
  v.stamp = file_stamp(runner_config_path(root));
  return v;
}

RunnerConfig Settings::load_runner_config(const fs::path& root) {
  const auto p = runner_config_path(root);
  // A path remembered as set aside gives flagged defaults, which save_runner_config refuses; any
  // other missing file gives plain defaults, which can be saved as the first settings file.
  if (!file_stamp(p)) return runner_defaults(runner_set_aside_.contains(p));
  return config::load_cached(
      p, runner_cache_, &CachedRunnerConfig::config, runner_set_aside_, [] { return runner_defaults(true); },
      // Vanished between the checks: missing, not damaged.
      [&] { return runner_defaults(runner_set_aside_.contains(p)); });
}

common::Result<void, ConfigSaveError> Settings::save_runner_config(const fs::path& root, const RunnerConfig& cfg) {
  const auto p = runner_config_path(root);
  if (cfg.unreadable) {
    return {ConfigSaveError::unreadable(p, "settings.json")};
  }
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);  // the write reports failures
  auto written = config::write_json_atomic(p, cfg);
  // Dropped and counted after the write, and on failure too: the next load then goes by the disk
  // rather than memory, and a reader who sees the new count also sees the finished write.
  runner_cache_.erase(p);
  runner_saves_.fetch_add(1, std::memory_order_acq_rel);
  if (!written.ok()) {
    const std::string why = written.error().to_string();
    common::err_line("  Failed to write " + p.string() + ": " + why);
    return {ConfigSaveError{ConfigSaveError::Kind::kWrite, "settings.json", why}};
  }
  return {};
}

// An unset root becomes an empty path, which the overload answers with 60 without reading a file.
std::int64_t Settings::session_minutes() { return session_minutes(STATE_ROOT.get().value_or(fs::path{})); }

std::int64_t Settings::session_minutes(const fs::path& root) {
  if (root.empty()) return 60;
  return session_minutes_of(load_runner_config(root));
}

// ---- project documents ------------------------------------------------------------------

VelmoraWrite Settings::velmora_write_at(const fs::path& settings_file) {
  std::recursive_mutex* mu = nullptr;
  {
    // Held only to find or create the slot. Waiting for the file's lock with this mutex held could
    // deadlock: a holder of that lock who calls save_velmora_in comes back here for the mutex.
    std::lock_guard lock(velmora_locks_mu_);
    auto& slot = velmora_locks_[settings_file];
    if (!slot) slot = std::make_unique<std::recursive_mutex>();
    mu = slot.get();
  }
  return VelmoraWrite(*mu);
}

VelmoraWrite Settings::velmora_write_in(const StateRootPath& root, const fs::path& project) {
  return velmora_write_at(velmora_path_in(root, project));
}

VelmoraWrite Settings::velmora_write(const fs::path& project) { return velmora_write_in(STATE_ROOT.get(), project); }

// Called holding p's write lock, so that creating the defaults can never overwrite a
// document another writer just saved.
Velmora Settings::load_missing(const StateRootPath& root, const fs::path& project, const fs::path& p) {
  // A damaged file was moved aside: never recreate it from defaults.
  if (velmora_set_aside_.contains(p)) return unreadable_velmora();

  fs::path marker = p;
  // Swaps only the last extension: velmora.json becomes velmora.json.adopted beside it.
  marker.replace_extension(".json.adopted");
  // The save takes p's lock a second time, which the recursive mutex allows. Its failure is only
  // printed: the caller still gets defaults, and a later load that finds the file still missing
  // tries again.
  const auto start_fresh = [&] {
    Velmora doc;
    (void)save_velmora_in(root, project, doc);
    return doc;
  };
  // After one adoption, deleting the project's file gives defaults instead of bringing the old
  // legacy document back.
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

Velmora Settings::load_velmora_in(const StateRootPath& root, const fs::path& project) {
  const fs::path p = velmora_path_in(root, project);
  // The first check runs without the lock, so loads of an existing file don't wait for writers.
  // The lock ends with this block, before the file is read.
  if (!file_stamp(p)) {
    auto lock = velmora_write_at(p);
    if (!file_stamp(p)) return load_missing(root, project, p);
    // Created meanwhile by another writer: read it like any other file.
  }

  return config::load_cached(p, velmora_cache_, &CachedVelmora::doc, velmora_set_aside_, unreadable_velmora,
                             // Vanished between the checks: defaults for now, not saved.
                             [&] {
                               Velmora doc;
                               doc.unreadable = velmora_set_aside_.contains(p);
                               return doc;
                             });
}

Velmora Settings::load_velmora(const fs::path& project) { return load_velmora_in(STATE_ROOT.get(), project); }

common::Result<void, ConfigSaveError> Settings::save_velmora_in(const StateRootPath& root, const fs::path& project,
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
  velmora_cache_.erase(p);
  if (!written.ok()) {
    const std::string why = written.error().to_string();
    common::err_line("  Failed to write " + p.string() + ": " + why);
    return {ConfigSaveError{ConfigSaveError::Kind::kWrite, file_name, why}};
  }
  return {};
}

common::Result<void, ConfigSaveError> Settings::save_velmora(const fs::path& project, const Velmora& doc) {
  return save_velmora_in(STATE_ROOT.get(), project, doc);
}

std::optional<VelmoraSnapshot> Settings::velmora_snapshot(const fs::path& project) {
  fs::path p = velmora_path(project);
  std::lock_guard lock(velmora_cache_.mu);
  const auto it = velmora_cache_.entries.find(p);
  // A load that has just created or adopted the file stores no entry, so nothing can come back
  // even right after it. A found entry's stamp is handed out without being compared with the file
  // here.
  if (it == velmora_cache_.entries.end()) return std::nullopt;
  CachedVelmora& entry = it->second;
  // The first caller after a load pays for one copy of the document; later callers share it. It is
  // const and reference-counted, so a snapshot stays valid after the cache entry is erased.
  if (!entry.shared) entry.shared = std::make_shared<const Velmora>(entry.doc);
  return VelmoraSnapshot{std::move(p), entry.stamp, entry.shared};
}

std::vector<Schedule> Settings::load_schedules_in(const StateRootPath& root, const fs::path& project) {
  return load_velmora_in(root, project).schedules;
}

std::vector<Schedule> Settings::load_schedules(const fs::path& project) {
  return load_schedules_in(STATE_ROOT.get(), project);
}

common::Result<void, ConfigSaveError> Settings::save_schedules_in(const StateRootPath& root, const fs::path& project,
                                                                  const std::vector<Schedule>& schedules) {
  // Taken before the load so that no other writer's change falls between it and the save and is
  // lost. An unreadable document keeps its flag through the edit, so the save refuses it and the
  // schedules aren't stored.
  auto lock = velmora_write_in(root, project);
  Velmora doc = load_velmora_in(root, project);
  doc.schedules = schedules;
  return save_velmora_in(root, project, doc);
}

common::Result<void, ConfigSaveError> Settings::save_schedules(const fs::path& project,
                                                               const std::vector<Schedule>& schedules) {
  return save_schedules_in(STATE_ROOT.get(), project, schedules);
}

Settings& settings() {
  // Never destroyed: threads that outlive main's return may still read settings.
  static Settings* const process = new Settings();
  return *process;
}

}  // namespace config
