/*
 * Opens one of two storage backends, hands terminal runs to it with their env and script, and
 * sweeps old run folders that nothing claims. The sweep works through the RunStorage interface
 * alone, so both backends share it. A folder's name supplies its start time, while the storage
 * tells whether the run is held or recorded.
 */
#include "storage/storage.h"

#include <chrono>
#include <system_error>

#include "common/file_names.h"
#include "common/utf8.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "storage/files_storage.h"
#include "storage/sqlite_storage.h"

namespace storage {
namespace {

namespace fs = std::filesystem;

// "<19 characters>" or "<19 characters>_<digits>", the 19 being a valid run-id time.
std::optional<common::time_text::TimePoint> run_folder_time(std::string_view name) {
  if (name.size() < 19) return std::nullopt;
  if (name.size() > 19) {
    // A bare trailing underscore is refused: at 20 characters there is no digit after it.
    if (name[19] != '_' || name.size() == 20) return std::nullopt;
    for (const char c : name.substr(20)) {
      if (c < '0' || c > '9') return std::nullopt;
    }
  }
  // The suffix does not count towards the time, so a name ending in "_2" gets the same time as the
  // name without it.
  return parse_run_id_time(name.substr(0, 19));
}

// What a terminal run is recorded with: the env as the project records it, the script.
CliRunMeta cli_meta(const fs::path& project_dir, const std::optional<std::string>& env,
                    const std::optional<std::string>& script) {
  CliRunMeta meta;
  meta.env = config::settings().load_velmora(project_dir).project_settings.recorded_env(env);
  meta.script = script;
  return meta;
}

}  // namespace

common::Result<std::unique_ptr<RunStorage>> create_storage(const fs::path& report_dir, bool use_sqlite,
                                                           const common::Clock& clock, StorageUse use) {
  restrict_report_dir(report_dir);
  if (use_sqlite) {
    auto sqlite = SqliteStorage::open(report_dir, clock, use);
    if (!sqlite.ok()) return std::move(sqlite).error();
    return std::unique_ptr<RunStorage>(std::move(*sqlite));
  }
  return std::unique_ptr<RunStorage>(std::make_unique<FilesStorage>(report_dir, clock));
}

common::Result<report::SavedRun> persist_cli_result(const RunStorage& storage, const fs::path& project_dir,
                                                    const fs::path& output_dir, report::Report report,
                                                    const std::optional<std::string>& env,
                                                    const std::optional<std::string>& script) {
  return storage.persist_cli_run(output_dir, std::move(report), cli_meta(project_dir, env, script));
}

common::Result<report::SavedRun> persist_cli_result(const RunStorage& storage, const fs::path& project_dir,
                                                    const fs::path& output_dir, const report::FlatReport& report,
                                                    const std::optional<std::string>& env,
                                                    const std::optional<std::string>& script) {
  return storage.persist_cli_flat_run(output_dir, report, cli_meta(project_dir, env, script));
}

// Each test below can only turn `sweep` from true to false, and the costliest, loading the run,
// comes last. A cutoff that does not parse removes nothing and returns 0.
common::Result<std::uint64_t> sweep_unrecorded_run_dirs(
    const RunStorage& storage, std::string_view cutoff_text,
    const std::optional<common::time_text::TimePoint>& in_flight_start) {
  const auto cutoff = common::time_text::parse_rfc3339(cutoff_text);
  if (!cutoff) return std::uint64_t{0};
  const fs::path report_dir = storage.report_dir();
  std::error_code ec;
  if (!fs::exists(report_dir, ec)) return std::uint64_t{0};
  auto held = storage.held_run_ids();
  // Without the held ids no folder can be judged, so this fails before anything is removed.
  if (!held.ok()) return std::move(held).error();
  fs::directory_iterator it(report_dir, ec);
  if (ec) return common::Error("Failed to list '" + report_dir.string() + "': " + ec.message());
  std::uint64_t removed = 0;
  for (; it != fs::directory_iterator();) {
    const fs::path path = it->path();
    // The link itself is examined, not its target, so a symbolic link to a directory is never
    // swept.
    const fs::file_status own = it->symlink_status(ec);
    if (ec) {
      return common::Error("Failed to read the type of '" + path.string() + "': " + ec.message());
    }
    const std::string name = common::decode_lossy(path.filename().string());
    const auto when = fs::is_directory(own) ? run_folder_time(name) : std::nullopt;
    bool sweep = when && *when < *cutoff;
    // With a run in flight since 12:00:00, a folder of 11:59:00 stays and one of 11:58:59 may go,
    // provided it is also older than the cutoff.
    if (sweep && in_flight_start) sweep = *when < *in_flight_start - std::chrono::seconds(60);
    if (sweep) sweep = !held->count(name) && !fs::exists(path / common::kRunRecord, ec);
    if (sweep) {
      auto run = storage.load_run(name);
      // A failed load keeps the folder; only a successful lookup that finds no run lets it go.
      sweep = run.ok() && !*run;
    }
    if (sweep && discard_unrecorded_run_dir(report_dir, path)) ++removed;
    // Advancing here, not in the loop header, lets a listing error be returned at once.
    it.increment(ec);
    if (ec) return common::Error("Failed to list '" + report_dir.string() + "': " + ec.message());
  }
  return removed;
}

}  // namespace storage
