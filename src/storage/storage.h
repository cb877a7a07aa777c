// The free functions that stand between the rest of the program and the storage
// implementations: choosing and creating the storage of a report folder, storing a run
// made in the terminal, and the retention pass's sweep of run folders that never
// received a stored run.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "common/time_text.h"
#include "storage/run_storage.h"

namespace storage {

// The storage of a report folder: SqliteStorage over <report>/runs.db when `use_sqlite`
// (its opening error is returned and no file storage is made instead), else FilesStorage
// (creates no file; the folder is created with the first run folder). Either way what the
// report folder already holds of the history is first made its owner's alone
// (restrict_report_dir). The clock (which
// outlives the storage) dates new runs; `use` says who opens it (sqlite_schema.h).
common::Result<std::unique_ptr<RunStorage>> create_storage(const std::filesystem::path& report_dir, bool use_sqlite,
                                                           const common::Clock& clock = common::real_clock(),
                                                           StorageUse use = StorageUse::kServing);

// Stores a terminal run through `storage`, with the script name and the env name as it
// is recorded for the project: ".env_blank" whatever was given when the project's env
// files are switched off, else none for no name or ".env_blank", else the name given.
// No config, project or version. The report is taken by value, as persist_cli_run takes it.
common::Result<report::SavedRun> persist_cli_result(const RunStorage& storage, const std::filesystem::path& project_dir,
                                                    const std::filesystem::path& output_dir, report::Report report,
                                                    const std::optional<std::string>& env,
                                                    const std::optional<std::string>& script);
// The same for a report held flat (persist_cli_flat_run): the record handed back holds
// the report's stats but none of its suites.
common::Result<report::SavedRun> persist_cli_result(const RunStorage& storage, const std::filesystem::path& project_dir,
                                                    const std::filesystem::path& output_dir,
                                                    const report::FlatReport& report,
                                                    const std::optional<std::string>& env,
                                                    const std::optional<std::string>& script);

// Removes the folders of the report folder that have the shape of a run id, are older
// than the cutoff (and, when runs are executing, more than 60 seconds older than the
// earliest of their starts), are held by no signed release, hold no "run.json" and name
// no run the storage knows. The number removed; 0 for an unparsable cutoff or a missing
// report folder. Runs under the report folder's lock held by the retention pass.
common::Result<std::uint64_t> sweep_unrecorded_run_dirs(
    const RunStorage& storage, std::string_view cutoff,
    const std::optional<common::time_text::TimePoint>& in_flight_start);

}  // namespace storage
