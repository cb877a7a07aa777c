// The layout of runs.db: its seven tables and six indexes (one of them over the failed
// tests' rows alone, which the error analyses read), the upgrades an older
// database receives each time it is opened, and the opening itself (connection
// settings and pragmas). SqliteStorage builds on these; nothing else opens runs.db.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "storage/sqlite_db.h"

namespace storage::sqlite {

// A statement that meets a locked database retries for this long before it fails.
inline constexpr int kBusyTimeoutMs = 5000;
// The meta key that records which rule of the test key built the rows of run_tests,
// and that rule's current version.
inline constexpr const char* kTestKeyVersionKey = "run_tests_key_version";
inline constexpr const char* kTestKeyVersion = "1";

// Creates what is missing of the schema, then adds the columns that databases of
// earlier versions lack (retry_attempt, then project_version, appended to runs;
// error_message appended to run_tests, whose older rows are then deleted so that the
// filling-in at open rewrites them with their error texts).
common::Status init_schema(const Connection& db);

// Creates the report folder with its parents, opens its runs.db with the connection
// settings (WAL journal, synchronous NORMAL, foreign keys on) and brings the schema up
// to date. The connection is closed again on any failure.
common::Result<Connection> open_database(const std::filesystem::path& report_dir);

}  // namespace storage::sqlite
