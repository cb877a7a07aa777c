// The one-way move of what file storage keeps into the report folder's runs.db.
//
// Copies the release files, the files audit log and every run folder's run.json with
// its steps.json into the database, skipping whatever the database already holds, so it
// is safe to repeat: it runs at every start of a dashboard with SQLite storage and picks
// up only what is new or was not copied before. Nothing in the report folder is deleted,
// moved or rewritten. It works through a storage the caller opened over the folder, or
// opens its own connection; the busy timeout and BEGIN IMMEDIATE around the audit copy keep
// it apart from a server writing the same database.
#pragma once

#include <cstdint>
#include <filesystem>

#include "common/error.h"

namespace storage {

class SqliteStorage;

// The number of runs stored by this call. Problems with single files are printed as
// "  [storage] " lines on standard error and do not fail the call; a transient database
// failure does, and the next call goes on where this one stopped.
common::Result<std::uint64_t> migrate_files_to_sqlite(const std::filesystem::path& report_dir);
// The same copy into `storage`, already open over `report_dir` (a server's start-up opens
// its storage once and migrates through it).
common::Result<std::uint64_t> migrate_files_to_sqlite(const SqliteStorage& storage,
                                                      const std::filesystem::path& report_dir);

}  // namespace storage
