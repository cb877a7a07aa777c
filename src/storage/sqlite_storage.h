// SqliteStorage: the run storage over one SQLite database, runs.db in the report folder.
//
// It keeps runs, their steps, their per-test rows, releases and the audit chain in the
// database; the run folders beside it keep the HTML and Allure reports, step reports and
// logs (no run.json or steps.json is written into a run folder except by archiving).
// Lists of runs are served from the count columns of `runs`; the stored report is parsed
// only when a whole run is handed out.
//
// Thread safety: every operation may be called from any thread at once. All use of the
// database goes through one connection under the connection lock, held for the whole of
// an operation's statements and transaction; the pending log cache has a lock of its
// own. Other processes (the command-line migration, a second server) may open the same
// file: WAL and a 5000 ms busy timeout keep their transactions apart.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/file_pieces.h"
#include "report/cross_run.h"
#include "report/saved_run.h"
#include "storage/audit.h"
#include "storage/run_storage.h"
#include "storage/sqlite_db.h"

namespace storage {

class DigestCache;

class SqliteStorage final : public RunStorage {
 public:
  // Creates the report folder when missing, opens runs.db (WAL, synchronous NORMAL,
  // foreign keys on), brings its schema up to date and rebuilds or fills in the per-test
  // rows; that last step prints what it did and never stops the opening. The clock
  // (which outlives the storage) dates new runs; `use` as open_database takes it.
  static common::Result<std::unique_ptr<SqliteStorage>> open(const std::filesystem::path& report_dir,
                                                             const common::Clock& clock = common::real_clock(),
                                                             StorageUse use = StorageUse::kServing);

  // Creates what is missing and upgrades `runs`.
  static common::Status init_schema(const storage::Connection& db);
  // Replaces the run's per-test rows by those of its report, numbered from 0; runs
  // inside the caller's transaction or savepoint and opens none itself.
  static common::Result<std::size_t> insert_run_tests(const storage::Connection& db, const report::SavedRun& run);
  // A walk over a report's tests in walk order (report::walk_tests of a tree or of a
  // flat report), handing each to the visitor.
  using TestWalk = std::function<void(const report::TestVisitor& visitor)>;
  // The same for the run of that id, the tests given by their walk.
  static common::Result<std::size_t> insert_run_tests(const storage::Connection& db, const std::string& run_id,
                                                      const TestWalk& walk);
  // Discards rows of another test-key version and indexes every run without rows;
  // the number of runs that were given rows.
  static common::Result<std::uint64_t> backfill_run_tests(const storage::Connection& db);
  // The events of the file-based audit log that the database has not imported yet
  // (empty when there is no such file).
  static common::Result<std::vector<storage::AuditEvent>> pending_files_audit_log(
      const std::filesystem::path& report_dir);
  // Creates or updates the release row in place and replaces its run list; inside the
  // caller's transaction.
  static common::Status write_release(const storage::Connection& db, const storage::Release& release);

  // The connection under its lock, for the one-shot migration of run folders.
  class Locked {
   public:
    const storage::Connection& db() const { return db_; }

   private:
    friend class SqliteStorage;
    Locked(std::mutex& mu, const storage::Connection& db) : lock_(mu), db_(db) {}
    std::unique_lock<std::mutex> lock_;
    const storage::Connection& db_;
  };
  Locked lock() const { return Locked(conn_mu_, conn_); }

  // RunStorage.
  std::filesystem::path report_dir() const override;
  common::Result<RunFolder> allocate_run_dir() const override;
  common::Status persist_run(const report::SavedRun& run,
                             const std::optional<std::vector<StepInfo>>& steps) const override;
  common::Result<report::SavedRun> persist_cli_run(const std::filesystem::path& output_dir, report::Report report,
                                                   const CliRunMeta& meta) const override;
  common::Result<report::SavedRun> persist_cli_flat_run(const std::filesystem::path& output_dir,
                                                        const report::FlatReport& report,
                                                        const CliRunMeta& meta) const override;
  common::Result<std::optional<report::SavedRun>> load_run(std::string_view run_id) const override;
  common::Result<std::optional<report::SavedRun>> load_run_without_report(std::string_view run_id) const override;
  common::Result<std::vector<report::SavedRun>> load_runs_in_window(
      const std::optional<std::string>& since, const std::optional<std::string>& workflow,
      const std::optional<std::string>& env) const override;
  common::Result<std::vector<RunStub>> load_run_stubs_in_window(const std::optional<std::string>& since,
                                                                const std::optional<std::string>& workflow,
                                                                const std::optional<std::string>& env) const override;
  common::Result<std::optional<report::SavedRun>> load_last_green_run(
      std::string_view before_id, std::string_view workflow, const std::optional<std::string>& env) const override;
  common::Result<std::vector<report::RunSummary>> load_run_summaries() const override;
  common::Result<std::vector<report::RunSummary>> load_run_summaries_by_workflow(
      std::string_view workflow) const override;
  common::Result<RunListHead> load_run_list_head(const std::optional<std::string>& workflow,
                                                 const std::optional<std::string>& env) const override;
  // The kept head while the stored state is the one it was read in: none when the
  // connection is in use by another thread or the database is locked (nothing waits).
  std::optional<RunListHead> known_run_list_head(const std::optional<std::string>& workflow,
                                                 const std::optional<std::string>& env) const override;
  common::Result<std::vector<RunWorkflow>> list_run_workflows() const override;
  common::Result<std::vector<RunEnvironment>> list_run_environments(
      const std::optional<std::string>& since) const override;
  common::Result<std::vector<StepInfo>> load_steps(std::string_view run_id) const override;
  common::Result<std::vector<report::RunTest>> load_run_tests(std::string_view run_id) const override;
  common::Result<std::vector<report::RunTest>> load_test_history(std::string_view test_key,
                                                                 const std::optional<std::string>& env,
                                                                 std::size_t limit) const override;
  common::Result<std::vector<storage::CatalogEntry>> load_catalog(const std::optional<std::string>& since,
                                                                  const std::optional<std::string>& env) const override;
  common::Result<std::vector<std::vector<storage::CatalogEntry>>> load_catalogs(
      const std::vector<storage::CatalogWindow>& windows) const override;
  common::Result<std::vector<std::vector<storage::CatalogEntry>>> load_newest_entries(
      const std::vector<storage::CatalogWindow>& windows) const override;
  // The object's own number, the database's data version (which moves with every commit
  // of another connection) and this connection's count of changed rows, then the timestamp
  // of the window's oldest run.
  common::Result<std::optional<std::string>> window_state(const std::optional<std::string>& since) const override;
  common::Status save_release(const storage::Release& release) const override;
  common::Result<std::optional<storage::Release>> load_release(std::string_view release_id) const override;
  common::Result<std::vector<storage::Release>> list_releases() const override;
  common::Result<HeldRunIds> held_run_ids() const override;
  common::Result<std::vector<storage::AuditEvent>> load_audit_events() const override;
  common::Result<storage::AuditEvent> record_release(const storage::Release& release, std::string_view ts,
                                                     std::string_view user, std::string_view action,
                                                     std::string_view details_json) const override;
  common::Result<std::uint64_t> prune(std::string_view cutoff) const override;
  common::Result<std::uint64_t> archive(std::string_view cutoff) const override;
  common::Status visit_test_rows(const std::vector<const RunStub*>& runs, RowSelection selection,
                                 const TestRowVisitor& visitor) const override;

  // The audit row mapping (seq, ts, user, action, target, details_json, prev_hash, hash)
  // and the audit insert, shared with the migration of the files audit log.
  static common::Result<storage::AuditEvent> row_to_audit_event(const storage::Statement& row);
  static common::Status insert_audit_event(const storage::Connection& db, const storage::AuditEvent& event);

 private:
  SqliteStorage(std::filesystem::path report_dir, const common::Clock& clock, storage::Connection db)
      : report_dir_(std::move(report_dir)), clock_(clock), conn_(std::move(db)), instance_(next_instance()) {}

  // A number no other SqliteStorage of this process had: the state texts of two objects
  // never meet, since each connection counts its changes from 0.
  static std::uint64_t next_instance();

  // persist_run of a record whose report is given apart: its compact JSON text in pieces
  // (stored as a blob) and its walk (the per-test rows); the record's own report is read
  // for its stats alone. Durations must be finite.
  common::Status write_run(const report::SavedRun& run, const std::optional<std::vector<StepInfo>>& steps,
                           const common::Pieces& report_json, const TestWalk& walk) const;
  // One release by id; the connection lock must be held.
  static common::Result<std::optional<storage::Release>> read_release(const storage::Connection& db,
                                                                      std::string_view id);
  // The non-held, usable ids of runs older than the cutoff with a time stamp.
  common::Result<std::vector<std::string>> expired_run_ids(std::string_view cutoff) const;
  // A whole run, telling whether its stored report read (archiving needs one that did).
  common::Result<std::optional<report::SavedRun>> load_run_checked(std::string_view id, bool* report_read) const;

  // A read of the stored digests: the connection held, one read transaction over all of
  // the read's statements (one snapshot, the database's read locks taken once rather than
  // once per run), and the digest readers' knowledge of test_keys and digest_texts brought
  // up to what that snapshot holds. Ends (transaction, then lock) when dropped.
  struct DigestRead {
    std::unique_lock<std::mutex> hold;
    storage::Transaction snapshot;
    DigestCache* known = nullptr;
  };
  common::Result<DigestRead> begin_digest_read() const;

  // What this connection sees of the database: its data version, which moves with every
  // commit of another connection, and the count of rows this connection changed. Two equal
  // states on one connection see the same stored content. The connection lock held, inside
  // the caller's snapshot.
  struct StoredState {
    std::int64_t data_version = 0;
    std::int64_t changes = 0;
    bool operator==(const StoredState&) const = default;
  };
  common::Result<StoredState> stored_state_locked() const;

  struct PendingLog {
    std::uint64_t length = 0;
    // Nanoseconds since the epoch; none when the system cannot tell.
    std::optional<std::int64_t> modified;
    std::vector<storage::AuditEvent> events;
  };

  // Fixed at open.
  const std::filesystem::path report_dir_;
  const common::Clock& clock_;
  // Guards conn_ and every statement and transaction on it.
  mutable std::mutex conn_mu_;
  storage::Connection conn_;
  const std::uint64_t instance_;
  // The run list heads last read, by (workflow, env), each with the state it was read in and
  // without its report flags (read anew each time); at most kKeptHeads, dropped all at once
  // when full. Guarded by conn_mu_.
  struct KeptHead {
    StoredState state;
    RunListHead head;
  };
  static constexpr std::size_t kKeptHeads = 16;
  mutable std::map<std::pair<std::optional<std::string>, std::optional<std::string>>, KeptHead> heads_;
  // Made on first use; guarded by conn_mu_.
  mutable std::shared_ptr<DigestCache> digests_;
  // Guards pending_; filled only by load_audit_events while audit_events is empty.
  mutable std::mutex pending_mu_;
  mutable std::optional<PendingLog> pending_;
};

}  // namespace storage
