// Per-test rows: the one writer of run_tests, and the rebuilding and filling-in that
// brings the table up to date at every open.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "report/cross_run.h"
#include "common/console.h"
#include "storage/sqlite_rows.h"
#include "storage/sqlite_schema.h"
#include "storage/sqlite_storage.h"

namespace storage {

using sqlite::Statement;

common::Result<std::size_t> SqliteStorage::insert_run_tests(const sqlite::Connection& db,
                                                            const report::SavedRun& run) {
  {
    auto del = Statement::prepare(db, "DELETE FROM run_tests WHERE run_id = ?1");
    if (!del.ok()) return std::move(del).error();
    if (auto st = del->bind_text(1, run.id); !st.ok()) return std::move(st).error();
    if (auto st = del->run(); !st.ok()) return std::move(st).error();
  }
  // Prepared once per run, not once per row.
  auto insert = Statement::prepare(
      db,
      "INSERT INTO run_tests (run_id, idx, test_key, file, title_path, project, status, "
      "duration_ms, tags_json, error_message) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)");
  if (!insert.ok()) return std::move(insert).error();
  // The rows of cross_run::run_tests_of, with the short error text of failed tests.
  std::vector<cross_run::TestRow> rows = cross_run::flatten_tests(run.report);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const cross_run::TestRow& t = rows[i];
    Statement& s = *insert;
    common::Status st = s.bind_text(1, run.id);
    if (st.ok()) st = s.bind_int64(2, static_cast<std::int64_t>(i));
    if (st.ok()) st = s.bind_text(3, t.key);
    if (st.ok()) st = s.bind_text(4, t.file);
    if (st.ok()) st = s.bind_text(5, t.titlePath);
    if (st.ok()) st = s.bind_text(6, t.project);
    if (st.ok()) st = s.bind_text(7, t.status);
    if (st.ok()) st = s.bind_double(8, t.durationMs);
    if (st.ok()) st = s.bind_text(9, tags_to_json(t.tags));
    if (st.ok()) {
      st = t.status == "unexpected" && t.errorMessage ? s.bind_text(10, *t.errorMessage)
                                                      : s.bind_null(10);
    }
    if (st.ok()) st = s.run();
    if (st.ok()) st = s.reset();
    if (!st.ok()) return std::move(st).error();
  }
  return rows.size();
}

namespace {

constexpr std::size_t kBackfillBatch = 200;

common::Result<std::optional<std::string>> stored_key_version(const sqlite::Connection& db) {
  auto stmt = Statement::prepare(db, "SELECT v FROM meta WHERE k = 'run_tests_key_version'");
  if (!stmt.ok()) return std::move(stmt).error();
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  // A NULL or non-text value is another version than the current one.
  auto v = stmt->optional_text(0);
  if (!v.ok()) return std::optional<std::string>(std::string());
  return std::optional<std::string>(v->value_or(std::string()));
}

// Deletes rows of another key version and records the current one, in one transaction.
common::Status settle_key_version(const sqlite::Connection& db, bool had_version) {
  auto tx = sqlite::Transaction::begin(db, sqlite::BeginMode::kDeferred);
  if (!tx.ok()) return std::move(tx).error();
  if (had_version) {
    if (auto st = db.exec("DELETE FROM run_tests"); !st.ok()) return st;
  }
  auto put = Statement::prepare(db,
                                "INSERT OR REPLACE INTO meta(k, v) "
                                "VALUES ('run_tests_key_version', ?1)");
  if (!put.ok()) return std::move(put).error();
  if (auto st = put->bind_text(1, sqlite::kTestKeyVersion); !st.ok()) return st;
  if (auto st = put->run(); !st.ok()) return st;
  return tx->commit();
}

common::Result<std::vector<std::string>> runs_without_rows(const sqlite::Connection& db) {
  auto stmt = Statement::prepare(
      db, "SELECT id FROM runs WHERE id NOT IN (SELECT DISTINCT run_id FROM run_tests)");
  if (!stmt.ok()) return std::move(stmt).error();
  std::vector<std::string> ids;
  for (;;) {
    auto row = stmt->step();
    if (!row.ok()) return std::move(row).error();
    if (!*row) break;
    auto id = stmt->text(0);
    if (!id.ok()) return std::move(id).error();
    ids.push_back(std::move(*id));
  }
  return ids;
}

common::Result<report::SavedRun> read_stored_run(const sqlite::Connection& db,
                                                 const std::string& id) {
  auto stmt = Statement::prepare(db, fmt::format("SELECT {} FROM runs WHERE id = ?1",
                                                 kRunColumns));
  if (!stmt.ok()) return std::move(stmt).error();
  if (auto st = stmt->bind_text(1, id); !st.ok()) return std::move(st).error();
  auto row = stmt->step();
  if (!row.ok()) return std::move(row).error();
  if (!*row) return common::Error("the run is no longer stored");
  return row_to_saved_run(*stmt);
}

}  // namespace

common::Result<std::uint64_t> SqliteStorage::backfill_run_tests(const sqlite::Connection& db) {
  auto version = stored_key_version(db);
  if (!version.ok()) return std::move(version).error();
  if (*version != std::optional<std::string>(sqlite::kTestKeyVersion)) {
    if (auto st = settle_key_version(db, version->has_value()); !st.ok()) {
      return std::move(st).error();
    }
  }

  auto ids = runs_without_rows(db);
  if (!ids.ok()) return std::move(ids).error();
  const std::size_t total = ids->size();
  if (total == 0) return std::uint64_t{0};

  std::uint64_t indexed = 0;
  std::uint64_t failures = 0;
  std::size_t batches_done = 0;
  for (std::size_t start = 0; start < total; start += kBackfillBatch) {
    const std::size_t end = std::min(total, start + kBackfillBatch);
    auto tx = sqlite::Transaction::begin(db, sqlite::BeginMode::kDeferred);
    if (!tx.ok()) return std::move(tx).error();
    for (std::size_t i = start; i < end; ++i) {
      const std::string& id = (*ids)[i];
      auto run = read_stored_run(db, id);
      if (!run.ok()) {
        console::err_line(fmt::format("  [storage] could not read run {} to index its tests: {}",
                                      id, run.error().to_string()));
        ++failures;
        continue;
      }
      // One savepoint per run: a bad run keeps no partial rows and costs neither the
      // batch nor the runs before it.
      auto sp = sqlite::Savepoint::open(db, "index_run");
      common::Result<std::size_t> written = sp.ok() ? insert_run_tests(db, *run)
                                                    : common::Result<std::size_t>(sp.error());
      if (written.ok()) {
        if (auto st = sp->release(); !st.ok()) written = std::move(st).error();
      }
      if (!written.ok()) {
        if (sp.ok()) sp->rollback();
        console::err_line(fmt::format("  [storage] could not index run {}: {}", id,
                                      written.error().to_string()));
        ++failures;
        continue;
      }
      if (*written > 0) ++indexed;
    }
    if (auto st = tx->commit(); !st.ok()) return std::move(st).error();
    ++batches_done;
    if (total > kBackfillBatch && indexed > 0) {
      console::err_line(fmt::format("  [storage] indexing earlier runs: {} of {}",
                                    std::min(batches_done * kBackfillBatch, total), total));
    }
  }
  if (failures > 0) {
    console::err_line(fmt::format(
        "  [storage] run_tests backfill: {} run(s) could not be indexed; will retry on next "
        "start",
        failures));
  }
  return indexed;
}

}  // namespace storage
