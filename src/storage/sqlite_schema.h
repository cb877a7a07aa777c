// The layout of runs.db: its eleven tables, seven indexes (one of them over the failed
// tests' rows alone) and one trigger, the upgrades an older
// database receives each time it is opened, and the opening itself (connection
// settings and pragmas). SqliteStorage builds on these; nothing else opens runs.db.
//
// runs.report_json holds a run's report as JSON text (rows written before reports were
// compressed) or as the zlib form of that text (a blob); readers take either.
#pragma once

#include <filesystem>

#include "common/error.h"
#include "storage/run_storage.h"
#include "storage/sqlite_db.h"

namespace storage {

// A statement that meets a locked database retries for this long before it fails.
inline constexpr int kBusyTimeoutMs = 5000;
// The meta key that records which rule of the test key built the rows of run_tests,
// and that rule's current version.
inline constexpr const char* kTestKeyVersionKey = "run_tests_key_version";
inline constexpr const char* kTestKeyVersion = "1";

// Creates what is missing of the schema (all of it, for a file that holds no table yet,
// in one transaction) and upgrades databases of earlier versions, in order:
// retry_attempt, then project_version, appended to runs; error_message appended to
// run_tests, whose older rows are then deleted so that the filling-in at open rewrites
// them with their error texts; per-test rows that repeat the run id and the test's texts
// in every row moved, in one transaction, into the layout that numbers runs (run_keys)
// and tests (test_keys); run digests (sqlite_digests.h) made, in one transaction, for
// every run whose per-test rows were written before digests existed.
common::Status init_schema(const Connection& db);

// Creates the report folder with its parents, opens its runs.db with the connection
// settings (WAL journal, synchronous NORMAL, foreign keys on) and brings the schema up
// to date. The connection is closed again on any failure.
//
// Opened for one command, the connection syncs the log at every commit (synchronous
// FULL: what it stored is on disk when the commit returns, as the checkpoint at close
// made it before), but for the layout of a new file: a layout lost to a crash holds no
// run and is laid out again at the next opening, and the next commit's sync takes it to
// disk with its own pages. It closes without a checkpoint: the log and its index stay
// beside the file and every later reader sees the commits in them. The opening of a later command
// folds the log into the file once it has grown past 4 MiB (a passive checkpoint: a
// reader of another process is not waited for), a server's close folds in all of it. The
// command's end so waits for no page to be written twice, and the log an opener reads back
// stays small.
common::Result<Connection> open_database(const std::filesystem::path& report_dir,
                                         StorageUse use = StorageUse::kServing);

}  // namespace storage
