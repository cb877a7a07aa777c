// SqliteStorage: opening, the pending files audit log, and every write but retention.
#include "storage/sqlite_storage.h"

#include <fmt/format.h>

#include <cmath>
#include <future>
#include <system_error>

#include "common/console.h"
#include "common/file_names.h"
#include "common/time_text.h"
#include "storage/files_storage.h"
#include "storage/run_folders.h"
#include "storage/sqlite_rows.h"
#include "storage/sqlite_schema.h"

namespace storage {

using storage::BeginMode;
using storage::Statement;
using storage::Transaction;

namespace {

std::filesystem::path files_audit_log(const std::filesystem::path& report_dir) { return common::audit_log(report_dir); }

// True when every test result at every depth has a finite duration; the first NaN or infinity ends
// the search with false. A list without results gives true. Both forms of storing a run refuse
// non-finite durations before they open a transaction.
bool finite_durations(const report::List<report::Suite>& suites) {
  for (const report::Suite& suite : suites) {
    for (const report::Spec& spec : suite.specs) {
      for (const report::Test& test : spec.tests) {
        for (const report::TestResult& result : test.results) {
          if (!std::isfinite(result.duration)) return false;
        }
      }
    }
    // Suites nest, so the check calls itself on the inner list; a suite without one ends the
    // descent.
    if (suite.suites && !finite_durations(*suite.suites)) return false;
  }
  return true;
}

// JSON has no form for a non-finite number: such a duration would be written as null,
// and the stored report would never read back.
common::Error non_finite_duration(const std::string& run_id) {
  return common::Error("the report of run " + run_id + " holds a duration that is not a finite number");
}

// The numbers ?1 to ?8 must stay in step with the binds in insert_audit_event. A plain INSERT is
// used on purpose: seq is the primary key, so a second event with the same number fails instead of
// replacing a recorded one.
constexpr const char* kInsertAuditEvent =
    "INSERT INTO audit_events (seq, ts, user, action, target, details_json, prev_hash, hash) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)";

}  // namespace

// Writes the event exactly as given, with its own seq and hashes; nothing is computed or checked
// here. That lets record_release use it both for events imported from the log and for a new one.
// It opens no transaction, so the caller's decides whether the row stays.
common::Status SqliteStorage::insert_audit_event(const storage::Connection& db, const storage::AuditEvent& e) {
  auto stmt = Statement::prepare(db, kInsertAuditEvent);
  if (!stmt.ok()) return std::move(stmt).error();
  Statement& s = *stmt;
  common::Status st = s.bind_int64(1, static_cast<std::int64_t>(e.seq));
  // Each step runs only while st is still ok, so the first failing bind is the error returned and
  // the statement is not run with a value missing.
  if (st.ok()) st = s.bind_text(2, e.ts);
  if (st.ok()) st = s.bind_text(3, e.user);
  if (st.ok()) st = s.bind_text(4, e.action);
  if (st.ok()) st = s.bind_text(5, e.target);
  if (st.ok()) st = s.bind_text(6, e.detailsJson);
  if (st.ok()) st = s.bind_text(7, e.prevHash);
  if (st.ok()) st = s.bind_text(8, e.hash);
  if (st.ok()) st = s.run();
  return st;
}

// Opens the database with its schema brought up to date, then fills in per-test rows for earlier
// runs. Only a failure of the opening itself is returned; an incomplete backfill is printed and
// the storage is still handed out, since the runs themselves are stored.
common::Result<std::unique_ptr<SqliteStorage>> SqliteStorage::open(const std::filesystem::path& report_dir,
                                                                   const common::Clock& clock, StorageUse use) {
  auto db = storage::open_database(report_dir, use);
  if (!db.ok()) return std::move(db).error();
  auto indexed = backfill_run_tests(*db);
  if (!indexed.ok()) {
    common::err_line(fmt::format("  [storage] run_tests backfill did not complete: {}", indexed.error().to_string()));
  } else if (*indexed > 0) {
    common::err_line(fmt::format("  [storage] indexed the tests of {} earlier run(s)", *indexed));
  }
  return std::unique_ptr<SqliteStorage>(new SqliteStorage(report_dir, clock, std::move(*db)));
}

common::Status SqliteStorage::init_schema(const storage::Connection& db) { return storage::init_schema(db); }

// Gives the events of the files audit log for import. An empty list means there is nothing to
// import, while an error means a log is there but cannot be read. record_release depends on the
// difference: it starts a new chain on the first and stops on the second.
common::Result<std::vector<storage::AuditEvent>> SqliteStorage::pending_files_audit_log(
    const std::filesystem::path& report_dir) {
  const std::filesystem::path log = files_audit_log(report_dir);
  std::error_code ec;
  (void)std::filesystem::status(log, ec);
  // A missing log is the ordinary case for a report folder that never used file storage, so it is
  // answered with no events before FilesStorage is asked.
  if (ec) return std::vector<storage::AuditEvent>{};
  auto events = FilesStorage(report_dir).load_audit_events();
  if (!events.ok()) {
    return common::Error(
        fmt::format("the files audit log {} has not been imported and cannot be read ({}); fix it before "
                    "any release action",
                    log.string(), events.error().to_string()));
  }
  return std::move(*events);
}

std::filesystem::path SqliteStorage::report_dir() const { return report_dir_; }

// The folder comes back not yet kept. The caller calls keep() on it once the run is stored, as the
// command-line methods below do.
common::Result<RunFolder> SqliteStorage::allocate_run_dir() const {
  return RunFolder::allocate(report_dir_, clock_.wall());
}

common::Status SqliteStorage::persist_run(const report::SavedRun& run,
                                          const std::optional<std::vector<StepInfo>>& steps) const {
  // The same rule as the file storage: a run is stored only under an id that can name
  // its folder, so no stored record can point a later path at anything else.
  if (!is_run_id(run.id)) return invalid_run_id_error(run.id);
  // The total in stats is checked apart from the single results because it is a field of its own:
  // it goes into the JSON and also into the duration_ms column.
  if (!std::isfinite(run.report.stats.duration) || !finite_durations(run.report.suites)) {
    return non_finite_duration(run.id);
  }
  // The report is handed over as two functions, one writing its JSON and one visiting its tests,
  // so write_run serves nested and flat reports alike. Both capture by reference, which holds
  // because write_run finishes with them before it returns.
  return write_run(
      run, steps, [&run](const common::Piece& put) { report::write_compact(run.report, put); },
      [&run](const report::TestVisitor& visit) { report::walk_tests(run.report, visit); });
}

// Stores the runs row, its steps, its per-test rows and the compressed report in one transaction.
// Every early return leaves before the commit at the end, so a run is stored whole or not at all.
// The callers check the durations first.
common::Status SqliteStorage::write_run(const report::SavedRun& run, const std::optional<std::vector<StepInfo>>& steps,
                                        const common::Pieces& report_json, const TestWalk& walk) const {
  // Stored as its gzip form, made on a thread of its own while the per-test rows are
  // written (both only read the report; where no thread can be started, it is made when
  // the rows are done); the JSON text goes into the compressor as it is written, so a
  // large run's text is never held whole.
  std::future<std::optional<std::string>> report_blob =
      std::async(std::launch::async | std::launch::deferred, [&report_json] { return stored_report(report_json); });
  // Compression is started before this lock is waited for. The future is also declared before the
  // lock and the transaction, so on an early return those two are released first, and only then
  // does the future's destructor wait for a running thread, which still uses report_json.
  std::lock_guard<std::mutex> hold(conn_mu_);
  // A deferred transaction takes the write lock at its first write. That is enough here because
  // the first statement is already a write: nothing read earlier could have gone stale.
  auto tx = Transaction::begin(conn_, BeginMode::kDeferred);
  if (!tx.ok()) return std::move(tx).error();
  {
    // Storing an id again replaces the old row. SQLite does this by deleting it first, and with
    // foreign keys on the deletion cascades to run_keys and from there to the old per-test rows
    // and digest, so the new rows meet no leftovers.
    auto stmt =
        Statement::prepare(conn_,
                           "INSERT OR REPLACE INTO runs (id, timestamp, workflow, workflow_name, retry_attempt, "
                           "config, project, env, script, passed, failed, flaky, skipped, duration_ms, "
                           "report_json, project_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                           "?12, ?13, ?14, ?15, ?16)");
    if (!stmt.ok()) return std::move(stmt).error();
    Statement& s = *stmt;
    const report::Stats& stats = run.report.stats;
    common::Status st = s.bind_text(1, run.id);
    if (st.ok()) st = s.bind_text(2, run.timestamp);
    if (st.ok()) st = s.bind_optional_text(3, run.workflow);
    if (st.ok()) st = s.bind_optional_text(4, run.workflow_name);
    if (st.ok()) {
      // An unset attempt is stored as NULL, which keeps it distinct from attempt 0.
      st = s.bind_optional_int64(5, run.retry_attempt ? std::optional<std::int64_t>(*run.retry_attempt) : std::nullopt);
    }
    if (st.ok()) st = s.bind_optional_text(6, run.config);
    if (st.ok()) st = s.bind_optional_text(7, run.project);
    if (st.ok()) st = s.bind_optional_text(8, run.env);
    if (st.ok()) st = s.bind_optional_text(9, run.script);
    // The report's names differ from the columns': expected goes to passed and unexpected to
    // failed.
    if (st.ok()) st = s.bind_int64(10, stats.expected);
    if (st.ok()) st = s.bind_int64(11, stats.unexpected);
    if (st.ok()) st = s.bind_int64(12, stats.flaky);
    if (st.ok()) st = s.bind_int64(13, stats.skipped);
    if (st.ok()) st = s.bind_double(14, stats.duration);
    // The report follows once the rows are written.
    if (st.ok()) st = s.bind_blob(15, std::string_view("", 0));
    if (st.ok()) st = s.bind_optional_text(16, run.project_version);
    if (st.ok()) st = s.run();
    if (!st.ok()) return st;
  }
  {
    // Steps are replaced as a whole. A run stored again with fewer steps, or with none, must not
    // keep old ones, and an old row with the same (run_id, idx) would make the insert below fail.
    auto del = Statement::prepare(conn_, "DELETE FROM run_steps WHERE run_id = ?1");
    if (!del.ok()) return std::move(del).error();
    if (auto st = del->bind_text(1, run.id); !st.ok()) return st;
    if (auto st = del->run(); !st.ok()) return st;
  }
  if (steps && !steps->empty()) {
    auto ins = Statement::prepare(conn_,
                                  "INSERT INTO run_steps (run_id, idx, project, success, dir) "
                                  "VALUES (?1, ?2, ?3, ?4, ?5)");
    if (!ins.ok()) return std::move(ins).error();
    for (const StepInfo& step : *steps) {
      Statement& s = *ins;
      common::Status st = s.bind_text(1, run.id);
      // The index comes from the step, not from its place in the vector. Two steps with the same
      // index break the primary key, and then the whole run is not stored.
      if (st.ok()) st = s.bind_int64(2, step.index);
      if (st.ok()) st = s.bind_text(3, step.project);
      if (st.ok()) st = s.bind_int64(4, step.success ? 1 : 0);
      if (st.ok()) st = s.bind_text(5, step.dir);
      if (st.ok()) st = s.run();
      // SQLite refuses new bindings on a statement that has run until it is reset, so the reset
      // must come before the next step's binds.
      if (st.ok()) st = s.reset();
      if (!st.ok()) return st;
    }
  }
  // This has to follow the insert into runs: run_keys refers to runs(id), and the foreign key is
  // checked as each statement ends.
  if (auto rows = insert_run_tests(conn_, run.id, walk); !rows.ok()) return std::move(rows).error();
  // Waits for the compressing thread, or does the compression here if the task was deferred. The
  // connection lock and the open transaction are held meanwhile.
  const std::optional<std::string> blob = report_blob.get();
  if (!blob) return common::Error("the report of run " + run.id + " could not be compressed");
  {
    // The report goes in under the same transaction that inserted the row, so other connections
    // see the run together with its report or do not see it.
    auto put = Statement::prepare(conn_, "UPDATE runs SET report_json = ?1 WHERE id = ?2");
    if (!put.ok()) return std::move(put).error();
    common::Status st = put->bind_blob(1, *blob);
    if (st.ok()) st = put->bind_text(2, run.id);
    if (st.ok()) st = put->run();
    if (!st.ok()) return st;
  }
  return tx->commit();
}

common::Result<report::SavedRun> SqliteStorage::persist_cli_run(const std::filesystem::path& output_dir,
                                                                report::Report report, const CliRunMeta& meta) const {
  // The clock is read once, so the folder and the stored timestamp come from the same moment.
  const common::time_text::TimePoint now = clock_.wall();
  auto folder = RunFolder::allocate(report_dir_, now);
  if (!folder.ok()) return std::move(folder).error();
  report::SavedRun run = cli_run_record(folder->id(), common::time_text::rfc3339_utc(now), std::move(report), meta);
  if (auto st = persist_run(run, std::nullopt); !st.ok()) return std::move(st).error();
  // The folder is kept only after the commit, so a run that failed to store does not leave a kept
  // folder. The Playwright report is copied last and its outcome does not affect the result: the
  // run is already stored.
  folder->keep();
  copy_playwright_report(output_dir, folder->path());
  return run;
}

// Does for a flat report what persist_cli_run does for a nested one, writing and walking the flat
// form directly instead of building a nested report. The order is the same: folder, database,
// keep, copy.
common::Result<report::SavedRun> SqliteStorage::persist_cli_flat_run(const std::filesystem::path& output_dir,
                                                                     const report::FlatReport& report,
                                                                     const CliRunMeta& meta) const {
  auto started = start_flat_cli_run(report_dir_, clock_.wall(), report, meta);
  if (!started.ok()) return std::move(started).error();
  auto& [folder, run] = *started;
  // Refused as persist_run refuses it.
  if (!std::isfinite(report.stats.duration) || !report.finite_durations()) {
    return non_finite_duration(run.id);
  }
  auto st = write_run(
      run, std::nullopt, [&report](const common::Piece& put) { report::write_compact(report, put); },
      [&report](const report::TestVisitor& visit) { report::walk_tests(report, visit); });
  if (!st.ok()) return std::move(st).error();
  folder.keep();
  copy_playwright_report(output_dir, folder.path());
  // run names a part of *started, not a local variable, so without std::move it would be copied
  // into the result.
  return std::move(run);
}

// Writes the release row and its list of runs, replacing what was stored under that id. It opens
// no transaction: save_release and record_release each call it inside theirs, so a reader never
// meets the new row with the old list.
common::Status SqliteStorage::write_release(const storage::Connection& db, const storage::Release& r) {
  {
    // The upsert changes an existing row in place, where INSERT OR REPLACE would delete it first.
    // Each column but the id is taken from the new values, so an optional field that is now unset
    // overwrites a stored one with NULL.
    auto up =
        Statement::prepare(db,
                           "INSERT INTO releases (id, name, env, status, created_by, created_at, signed_by, "
                           "signed_at, meaning, comment, pack_sha256) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
                           "?9, ?10, ?11) ON CONFLICT(id) DO UPDATE SET name = excluded.name, env = excluded.env, "
                           "status = excluded.status, created_by = excluded.created_by, "
                           "created_at = excluded.created_at, signed_by = excluded.signed_by, "
                           "signed_at = excluded.signed_at, meaning = excluded.meaning, "
                           "comment = excluded.comment, pack_sha256 = excluded.pack_sha256");
    if (!up.ok()) return std::move(up).error();
    Statement& s = *up;
    common::Status st = s.bind_text(1, r.id);
    if (st.ok()) st = s.bind_text(2, r.name);
    if (st.ok()) st = s.bind_text(3, r.env);
    if (st.ok()) st = s.bind_text(4, r.status);
    if (st.ok()) st = s.bind_text(5, r.createdBy);
    if (st.ok()) st = s.bind_text(6, r.createdAt);
    if (st.ok()) st = s.bind_optional_text(7, r.signedBy);
    if (st.ok()) st = s.bind_optional_text(8, r.signedAt);
    if (st.ok()) st = s.bind_optional_text(9, r.meaning);
    if (st.ok()) st = s.bind_optional_text(10, r.comment);
    if (st.ok()) st = s.bind_optional_text(11, r.packSha256);
    if (st.ok()) st = s.run();
    if (!st.ok()) return st;
  }
  {
    // The old list goes first because the new one may be shorter: with three runs stored and two
    // given, the row at idx 2 would otherwise remain.
    auto del = Statement::prepare(db, "DELETE FROM release_runs WHERE release_id = ?1");
    if (!del.ok()) return std::move(del).error();
    if (auto st = del->bind_text(1, r.id); !st.ok()) return st;
    if (auto st = del->run(); !st.ok()) return st;
  }
  auto ins = Statement::prepare(db, "INSERT INTO release_runs (release_id, idx, run_id) VALUES (?1, ?2, ?3)");
  if (!ins.ok()) return std::move(ins).error();
  for (std::size_t i = 0; i < r.runIds.size(); ++i) {
    Statement& s = *ins;
    common::Status st = s.bind_text(1, r.id);
    // idx is the position in runIds, so runs "a" and "b" become rows 0 and 1 and their order can
    // be read back. The run id has no foreign key, so a release may list a run that is not in the
    // runs table.
    if (st.ok()) st = s.bind_int64(2, static_cast<std::int64_t>(i));
    if (st.ok()) st = s.bind_text(3, r.runIds[i]);
    if (st.ok()) st = s.run();
    if (st.ok()) st = s.reset();
    if (!st.ok()) return st;
  }
  return common::ok_status();
}

// Stores a release without an audit event; record_release is the one that writes both together.
common::Status SqliteStorage::save_release(const storage::Release& release) const {
  if (!storage::is_release_id(release.id)) return invalid_release_id_error(release.id);
  std::lock_guard<std::mutex> hold(conn_mu_);
  auto tx = Transaction::begin(conn_, BeginMode::kDeferred);
  if (!tx.ok()) return std::move(tx).error();
  if (auto st = write_release(conn_, release); !st.ok()) return st;
  return tx->commit();
}

// Appends an audit event and stores the release in one transaction, so neither is found without
// the other. If the database has no event yet, the files audit log is imported first and the new
// event continues its chain. Returns the event as stored.
common::Result<storage::AuditEvent> SqliteStorage::record_release(const storage::Release& release, std::string_view ts,
                                                                  std::string_view user, std::string_view action,
                                                                  std::string_view details_json) const {
  // Checked first: the id names the folder of a leftover release file below.
  if (!storage::is_release_id(release.id)) return invalid_release_id_error(release.id);
  // Declared outside the block because it is returned after the block has ended the transaction
  // and released the lock; the leftover file is then written without holding up other users of the
  // connection.
  storage::AuditEvent event;
  {
    std::lock_guard<std::mutex> hold(conn_mu_);
    // The write lock is taken before the last event is read, so no other connection can
    // append between the read and the insert.
    auto tx = Transaction::begin(conn_, BeginMode::kImmediate);
    if (!tx.ok()) return std::move(tx).error();

    std::optional<storage::AuditEvent> last;
    {
      // seq is the table's integer key, so the newest event is found at the end of the table
      // without a sort.
      auto stmt = Statement::prepare(
          conn_, fmt::format("SELECT {} FROM audit_events ORDER BY seq DESC LIMIT 1", kAuditColumns));
      if (!stmt.ok()) return std::move(stmt).error();
      auto row = stmt->step();
      if (!row.ok()) return std::move(row).error();
      if (*row) {
        auto e = row_to_audit_event(*stmt);
        if (!e.ok()) return std::move(e).error();
        last = std::move(*e);
      }
    }
    // The log is consulted only while the database holds no event. The import commits together
    // with the first new event, so it happens once, and a failure before the commit leaves the
    // table empty for the next attempt to import again.
    if (!last) {
      auto pending = pending_files_audit_log(report_dir_);
      if (!pending.ok()) return std::move(pending).error();
      if (!pending->empty()) {
        const std::filesystem::path log = files_audit_log(report_dir_);
        // The result is the position of the first bad event, if there is one. A break at position
        // 0 also enters here, because the test is whether a position was returned, not its value;
        // the message gives that event's seq instead.
        if (auto broken = storage::verify_chain(*pending)) {
          return common::Error(
              fmt::format("the files audit log {} has not been imported and its chain breaks at seq {}; "
                          "fix it before any release action",
                          log.string(), (*pending)[*broken].seq));
        }
        for (const storage::AuditEvent& e : *pending) {
          if (auto st = insert_audit_event(conn_, e); !st.ok()) return std::move(st).error();
        }
        common::err_line(
            fmt::format("  [storage] audit log imported from {} ({} event(s)) before the first database "
                        "event",
                        log.string(), pending->size()));
        // The new event must link to the last imported one, just as it would to the last one read
        // from the table.
        last = pending->back();
      }
    }
    // With neither a stored nor an imported event, last is still empty and this event begins the
    // chain. The release id is recorded as the event's target.
    event = storage::next_event(last, std::string(ts), std::string(user), std::string(action), release.id,
                                std::string(details_json));
    if (auto st = insert_audit_event(conn_, event); !st.ok()) return std::move(st).error();
    if (auto st = write_release(conn_, release); !st.ok()) return std::move(st).error();
    if (auto st = tx->commit(); !st.ok()) return std::move(st).error();
  }

  // A release file left from file storage would keep holding the runs it lists as they
  // were; keep it in step with the database. The database already holds the change, so a
  // failure here is only reported.
  const std::filesystem::path leftover = common::release_record(report_dir_, release.id);
  std::error_code ec;
  // Only a file that already exists is rewritten; a release that was never in file storage gets
  // none.
  if (std::filesystem::exists(leftover, ec)) {
    if (auto st = FilesStorage(report_dir_, clock_).save_release(release); !st.ok()) {
      common::err_line(fmt::format("  [storage] could not update {}: {}; the runs it lists may stay held",
                                   leftover.string(), st.error().to_string()));
    }
  }
  return event;
}

}  // namespace storage
