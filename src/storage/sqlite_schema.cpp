#include "storage/sqlite_schema.h"

#include <fmt/format.h>

#include <set>
#include <string>
#include <system_error>

#include "common/file_names.h"

namespace storage::sqlite {
namespace {

// Every statement creates only what is missing, so the batch runs at every open. The
// statements name their columns; none relies on column positions, because an upgraded
// database has retry_attempt and project_version after report_json.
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
CREATE TABLE IF NOT EXISTS run_tests (
  run_id TEXT NOT NULL,
  idx INTEGER NOT NULL,
  test_key TEXT NOT NULL,
  file TEXT NOT NULL,
  title_path TEXT NOT NULL,
  project TEXT NOT NULL,
  status TEXT NOT NULL,
  duration_ms REAL NOT NULL DEFAULT 0,
  tags_json TEXT NOT NULL DEFAULT '[]',
  error_message TEXT,
  PRIMARY KEY (run_id, idx),
  FOREIGN KEY (run_id) REFERENCES runs(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_run_tests_key ON run_tests(test_key, run_id);
CREATE INDEX IF NOT EXISTS idx_run_tests_failed ON run_tests(run_id, idx) WHERE status = 'unexpected';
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

}  // namespace

common::Status init_schema(const Connection& db) {
  if (auto st = db.exec(kSchema); !st.ok()) return st;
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
  // Rows written before failed tests kept their error text are dropped, so that the
  // filling-in at open writes them again from the stored reports.
  auto test_columns = table_columns(db, "run_tests");
  if (!test_columns.ok()) return std::move(test_columns).error();
  if (!test_columns->count("error_message")) {
    if (auto st = db.exec("ALTER TABLE run_tests ADD COLUMN error_message TEXT; "
                          "DELETE FROM run_tests");
        !st.ok()) {
      return st;
    }
  }
  return common::ok_status();
}

common::Result<Connection> open_database(const std::filesystem::path& report_dir) {
  std::error_code ec;
  std::filesystem::create_directories(report_dir, ec);
  if (ec) return common::Error::from_errno(report_dir.string(), ec.value());

  std::filesystem::path file = file_names::database(report_dir);
  auto db = Connection::open(file, kBusyTimeoutMs);
  if (!db.ok()) {
    return std::move(db).error().with_context(fmt::format("Failed to open SQLite at {}",
                                                          file.string()));
  }
  // Dropping the connection on a failure below closes it.
  for (const char* pragma : {"PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL",
                             "PRAGMA foreign_keys = ON"}) {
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
  if (auto st = init_schema(*db); !st.ok()) return std::move(st).error();
  return db;
}

}  // namespace storage::sqlite
