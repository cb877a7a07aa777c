#include "storage/sqlite_schema.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <system_error>

#include "common/file_io.h"
#include "common/file_names.h"
#include "storage/sqlite_digests.h"

namespace storage {
namespace {

// Every statement creates only what is missing, so the batch runs at every open. The
// statements name their columns; none relies on column positions, because an upgraded
// database has retry_attempt and project_version after report_json. The per-test rows
// come after the upgrades (kRowSchema), which may still have an older run_tests to move.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
  id TEXT PRIMARY KEY,
  timestamp TEXT NOT NULL,
  workflow TEXT,
  workflow_name TEXT,
  retry_attempt INTEGER,
  config TEXT,
  project TEXT,
  env TEXT,
  script TEXT,
  project_version TEXT,
  passed INTEGER NOT NULL DEFAULT 0,
  failed INTEGER NOT NULL DEFAULT 0,
  flaky INTEGER NOT NULL DEFAULT 0,
  skipped INTEGER NOT NULL DEFAULT 0,
  duration_ms REAL NOT NULL DEFAULT 0,
  report_json TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_runs_timestamp ON runs(timestamp);
CREATE INDEX IF NOT EXISTS idx_runs_workflow ON runs(workflow);
CREATE INDEX IF NOT EXISTS idx_runs_env ON runs(env, timestamp);
CREATE TABLE IF NOT EXISTS run_steps (
  run_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  project TEXT,
  success INTEGER NOT NULL DEFAULT 0,
  dir TEXT,
  PRIMARY KEY (run_id, idx),
  FOREIGN KEY (run_id) REFERENCES runs(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS releases (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  env TEXT NOT NULL DEFAULT '',
  status TEXT NOT NULL,
  created_by TEXT NOT NULL,
  created_at TEXT NOT NULL,
  signed_by TEXT,
  signed_at TEXT,
  meaning TEXT,
  comment TEXT,
  pack_sha256 TEXT
);
CREATE TABLE IF NOT EXISTS release_runs (
  release_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  run_id TEXT NOT NULL,
  PRIMARY KEY (release_id, idx),
  FOREIGN KEY (release_id) REFERENCES releases(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_release_runs_run ON release_runs(run_id);
CREATE TABLE IF NOT EXISTS meta (
  k TEXT PRIMARY KEY,
  v TEXT
);
CREATE TABLE IF NOT EXISTS audit_events (
  seq INTEGER PRIMARY KEY,
  ts TEXT NOT NULL,
  user TEXT NOT NULL,
  action TEXT NOT NULL,
  target TEXT NOT NULL,
  details_json TEXT NOT NULL,
  prev_hash TEXT NOT NULL,
  hash TEXT NOT NULL
);
)sql";

// The per-test rows hold integers where the earlier layout repeated texts: the run as
// its number in run_keys and the test as its number in test_keys (a test's file, title
// path and project, from which its key is built). Rows are kept in the order of their
// key (run, idx), so the rows of a run lie together and a new run's rows are appended;
// deleting a run deletes its run_keys row and through it its per-test rows. test_keys
// only grows: a test stays known after its last run is deleted.
constexpr const char* kRowSchema = R"sql(
CREATE TABLE IF NOT EXISTS run_keys (
  seq INTEGER PRIMARY KEY,
  run_id TEXT NOT NULL UNIQUE REFERENCES runs(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS test_keys (
  id INTEGER PRIMARY KEY,
  file TEXT NOT NULL,
  title_path TEXT NOT NULL,
  project TEXT NOT NULL,
  UNIQUE (file, title_path, project)
);
CREATE TABLE IF NOT EXISTS run_tests (
  run INTEGER NOT NULL REFERENCES run_keys(seq) ON DELETE CASCADE,
  idx INTEGER NOT NULL,
  test INTEGER NOT NULL,
  status TEXT NOT NULL,
  duration_ms REAL NOT NULL DEFAULT 0,
  tags_json TEXT NOT NULL DEFAULT '[]',
  error_message TEXT,
  PRIMARY KEY (run, idx)
) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS idx_run_tests_test ON run_tests(test, run);
CREATE INDEX IF NOT EXISTS idx_run_tests_failed ON run_tests(run, idx) WHERE status = 'unexpected';
)sql";

// The per-test rows of each run once more, packed (see sqlite_digests.h), and the texts
// they number. A digest goes with its run's number, and with any deletion of the run's
// rows (the trigger), so a run with a digest always has its rows. The index lists the
// runs that have a digest without reaching the blobs, which the check at open reads.
constexpr const char* kDigestSchema = R"sql(
CREATE TABLE IF NOT EXISTS digest_texts (
  id INTEGER PRIMARY KEY,
  text TEXT NOT NULL UNIQUE
);
CREATE TABLE IF NOT EXISTS run_digests (
  run INTEGER PRIMARY KEY REFERENCES run_keys(seq) ON DELETE CASCADE,
  failures BLOB NOT NULL,
  rows BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_run_digests_run ON run_digests(run);
CREATE TRIGGER IF NOT EXISTS run_tests_deleted AFTER DELETE ON run_tests BEGIN
  DELETE FROM run_digests WHERE run = OLD.run;
END;
)sql";

// The rows of the earlier layout (run id, test key, file, title path and project as
// texts in every row) moved into the integer layout in one transaction: the runs that
// have rows get their numbers in time order, each distinct (file, title path, project)
// its number in the order first met, and the rows keep their values. A row whose run is
// no longer stored is not carried over (the earlier table's foreign key never let one
// be written).
constexpr const char* kMoveTextKeyedRows = R"sql(
DROP INDEX IF EXISTS idx_run_tests_key;
DROP INDEX IF EXISTS idx_run_tests_failed;
ALTER TABLE run_tests RENAME TO run_tests_text_keyed;
)sql";
constexpr const char* kCopyTextKeyedRows = R"sql(
INSERT OR IGNORE INTO run_keys (run_id)
  SELECT id FROM runs WHERE id IN (SELECT run_id FROM run_tests_text_keyed)
  ORDER BY timestamp, id;
INSERT OR IGNORE INTO test_keys (file, title_path, project)
  SELECT file, title_path, project FROM run_tests_text_keyed ORDER BY rowid;
INSERT INTO run_tests (run, idx, test, status, duration_ms, tags_json, error_message)
  SELECT k.seq, o.idx, t.id, o.status, o.duration_ms, o.tags_json, o.error_message
  FROM run_tests_text_keyed o
  JOIN run_keys k ON k.run_id = o.run_id
  JOIN test_keys t ON t.file = o.file AND t.title_path = o.title_path AND t.project = o.project
  ORDER BY k.seq, o.idx;
DROP TABLE run_tests_text_keyed;
)sql";

common::Result<std::set<std::string>> table_columns(const Connection& db, const char* table) {
  auto stmt = Statement::prepare(db, fmt::format("PRAGMA table_info({})", table));
  if (!stmt.ok()) return std::move(stmt).error();
  std::set<std::string> names;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) break;
    auto name = stmt->text(1);
    if (name.ok()) names.insert(std::move(*name));
  }
  return names;
}

// Each upgrade looks at the layout it finds and does nothing to a database that has it
// already; they run in this order at every open.
common::Status add_run_columns(const Connection& db) {
  auto columns = table_columns(db, "runs");
  if (!columns.ok()) return std::move(columns).error();
  if (!columns->count("retry_attempt")) {
    if (auto st = db.exec("ALTER TABLE runs ADD COLUMN retry_attempt INTEGER"); !st.ok()) {
      return st;
    }
  }
  if (!columns->count("project_version")) {
    if (auto st = db.exec("ALTER TABLE runs ADD COLUMN project_version TEXT"); !st.ok()) {
      return st;
    }
  }
  return common::ok_status();
}

// Rows written before failed tests kept their error text are dropped, so that the
// filling-in at open writes them again from the stored reports.
common::Status add_error_message(const Connection& db) {
  auto test_columns = table_columns(db, "run_tests");
  if (!test_columns.ok()) return std::move(test_columns).error();
  if (test_columns->empty() || test_columns->count("error_message")) return common::ok_status();
  return db.exec("ALTER TABLE run_tests ADD COLUMN error_message TEXT; DELETE FROM run_tests");
}

common::Result<bool> has_text_keyed_rows(const Connection& db) {
  auto test_columns = table_columns(db, "run_tests");
  if (!test_columns.ok()) return std::move(test_columns).error();
  return test_columns->count("test_key") > 0;
}

// Runs `work` in one write transaction when `needed` says the database needs it. The
// need is looked at again under the write lock: another process opening the same file
// may have done the work in between.
template <class Work>
common::Status upgrade_once(const Connection& db, common::Result<bool> (*needed)(const Connection&), Work work) {
  auto need = needed(db);
  if (!need.ok()) return std::move(need).error();
  if (!*need) return common::ok_status();
  auto tx = Transaction::begin(db, BeginMode::kImmediate);
  if (!tx.ok()) return std::move(tx).error();
  need = needed(db);
  if (!need.ok()) return std::move(need).error();
  if (*need) {
    if (auto st = work(); !st.ok()) return st;
  }
  return tx->commit();
}

common::Status move_rows_to_integer_keys(const Connection& db) {
  return upgrade_once(db, has_text_keyed_rows, [&]() -> common::Status {
    for (const char* sql : {kMoveTextKeyedRows, kRowSchema, kCopyTextKeyedRows}) {
      if (auto st = db.exec(sql); !st.ok()) return st;
    }
    return common::ok_status();
  });
}

common::Result<bool> lacks_digests(const Connection& db) {
  auto digest_columns = table_columns(db, "run_digests");
  if (!digest_columns.ok()) return std::move(digest_columns).error();
  if (!digest_columns->empty()) return false;
  // A database without per-test rows is new: kRowSchema and kDigestSchema create both.
  auto test_columns = table_columns(db, "run_tests");
  if (!test_columns.ok()) return std::move(test_columns).error();
  return !test_columns->empty();
}

// Per-test rows written before digests existed get theirs from the rows, in one
// transaction.
common::Status add_run_digests(const Connection& db) {
  return upgrade_once(db, lacks_digests, [&]() -> common::Status {
    if (auto st = db.exec(kDigestSchema); !st.ok()) return st;
    return fill_run_digests(db);
  });
}

using Upgrade = common::Status (*)(const Connection&);
constexpr Upgrade kUpgrades[] = {
    add_run_columns,
    add_error_message,
    move_rows_to_integer_keys,
    add_run_digests,
};

common::Result<bool> holds_no_table(const Connection& db) {
  auto stmt = Statement::prepare(db, "SELECT 1 FROM sqlite_master LIMIT 1");
  if (!stmt.ok()) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).error();
  return !*row;
}

// A new file gets its whole layout in one commit instead of one per table and index.
common::Status lay_out_new_file(const Connection& db) {
  return upgrade_once(db, holds_no_table, [&]() -> common::Status {
    for (const char* sql : {kSchema, kRowSchema, kDigestSchema}) {
      if (auto st = db.exec(sql); !st.ok()) return st;
    }
    return common::ok_status();
  });
}

}  // namespace

common::Status init_schema(const Connection& db) {
  if (auto st = lay_out_new_file(db); !st.ok()) return st;
  if (auto st = db.exec(kSchema); !st.ok()) return st;
  for (const Upgrade upgrade : kUpgrades) {
    if (auto st = upgrade(db); !st.ok()) return st;
  }
  if (auto st = db.exec(kRowSchema); !st.ok()) return st;
  return db.exec(kDigestSchema);
}

// The size of the log beyond which a command's opening folds it into the file: some
// four runs of 3,400 tests.
constexpr std::uintmax_t kCommandLogLimit = std::uintmax_t{4} << 20;

common::Result<Connection> open_database(const std::filesystem::path& report_dir, StorageUse use) {
  if (int e = 0; !common::create_private_dirs(report_dir, &e).ok()) {
    return common::Error::from_errno(report_dir.string(), e);
  }

  std::filesystem::path file = common::database(report_dir);
  // The library makes the log and the shared-memory file with the database's own mode, so
  // a new database is made 0600 here first: the history is its owner's alone. An empty
  // file is a new database to the library.
  common::WriteOptions private_file;
  private_file.mode = 0600;
  private_file.exclusive = true;
  private_file.no_follow = true;
  (void)common::write_file(file, "", private_file);
  std::error_code ec;
  // A new file is switched to WAL by a rollback-journal transaction that journals no page
  // (there is none to keep), for which NORMAL syncs are as safe as FULL ones and one
  // fewer; an existing file's switch journals its first page and keeps FULL.
  const bool new_file = std::filesystem::file_size(file, ec) == 0 || ec;
  auto db = Connection::open(file, kBusyTimeoutMs);
  if (!db.ok()) {
    return std::move(db).error().with_context(fmt::format("Failed to open SQLite at {}", file.string()));
  }
  // Dropping the connection on a failure below closes it.
  if (new_file) {
    if (auto st = db->exec("PRAGMA synchronous = NORMAL"); !st.ok()) return std::move(st).error();
  }
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL", "PRAGMA foreign_keys = ON"}) {
    if (auto st = db->exec(pragma); !st.ok()) return std::move(st).error();
  }
  // Storing a run rewrites about one page of idx_run_tests_key per test (each test's
  // newest entry lies in a page of its own once a history builds up): a page cache that
  // holds a whole run's write, and checkpoints far enough apart that the same index pages
  // written by consecutive runs reach the database file once, keep that cost down. The
  // log then grows to about 160 MB between checkpoints (some 30 runs of 1,000 tests).
  for (const char* pragma : {"PRAGMA cache_size = -65536", "PRAGMA wal_autocheckpoint = 40000"}) {
    if (auto st = db->exec(pragma); !st.ok()) return std::move(st).error();
  }
  const bool sync_every_commit = use == StorageUse::kOneCommand;
  if (sync_every_commit) {
    if (auto st = db->keep_log_on_close(); !st.ok()) return std::move(st).error();
  }
  if (sync_every_commit && !new_file) {
    if (auto st = db->exec("PRAGMA synchronous = FULL"); !st.ok()) return std::move(st).error();
  }
  if (auto st = init_schema(*db); !st.ok()) return std::move(st).error();
  if (sync_every_commit && new_file) {
    if (auto st = db->exec("PRAGMA synchronous = FULL"); !st.ok()) return std::move(st).error();
  }
  // Every commit of a command syncs its log, so the log may be written in large pieces.
  if (sync_every_commit) db->gather_log_writes();
  // What earlier commands left in the log goes into the file once it has grown past the
  // limit, so that the log this one writes starts over at its beginning and an opener
  // reads back no more than that and one command's pages. A smaller log is left to grow:
  // starting it over costs the next commit one more sync.
  std::error_code size_ec;
  if (use == StorageUse::kOneCommand &&
      std::filesystem::file_size(report_dir / common::kDatabaseWal, size_ec) > kCommandLogLimit && !size_ec) {
    if (auto st = db->exec("PRAGMA wal_checkpoint(PASSIVE)"); !st.ok()) return std::move(st).error();
  }
  return db;
}

}  // namespace storage
