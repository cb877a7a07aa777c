// FilesStorage: the RunStorage that keeps everything in plain files under the report
// folder: each run's "run.json" and "steps.json" in its run folder, each release in
// "_releases/<id>/release.json", the audit chain in "_audit/events.jsonl".
//
// It keeps no cache in memory: every query lists the report folder and reads what it needs
// again, so what is on disk is always the truth (run folders copied in by hand included; a
// listed run is known by the id inside its run.json, not its folder name). Beside each
// run.json lies its head, "run-head.json" (report::RunHead: the record without its report
// tree, stamped with the size, inode and modification time of the run.json it was taken
// from) and its rows digest, "run-rows.digest" (storage/files_digest.h: the per-test rows
// the history queries read, stamped the same way). Every write of a record writes both
// after it; the run list, the workflow list, retention and the window stubs read heads
// only, the row visits, catalogs and test history read heads and rows digests, and
// load_runs_in_window reads whole only the records whose heads are in the window. A head
// or digest that is missing, unreadable or whose stamp no longer names the run.json
// beside it is made again from that run.json (and written back when it can be); both go
// with their run folder. Listing queries pass over unreadable or unparsable run.json files
// silently; load_run reports a damaged one as an error. The object holds only the report folder path; all
// record_release calls of the process (every report folder) run one at a time under one
// process-wide lock, so each appended event chains to the one before. Other processes
// writing the same folder are not excluded.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>

#include "common/clock.h"
#include "storage/run_storage.h"

namespace storage {

class FilesStorage final : public RunStorage {
 public:
  // The clock (which outlives the storage) dates new runs.
  explicit FilesStorage(std::filesystem::path report_dir, const common::Clock& clock = common::real_clock())
      : report_dir_(std::move(report_dir)), clock_(clock) {}

  std::filesystem::path report_dir() const override { return report_dir_; }
  common::Result<RunFolder> allocate_run_dir() const override;
  common::Status persist_run(const report::SavedRun& run,
                             const std::optional<std::vector<StepInfo>>& steps) const override;
  common::Result<report::SavedRun> persist_cli_run(const std::filesystem::path& output_dir, report::Report report,
                                                   const CliRunMeta& meta) const override;
  common::Result<report::SavedRun> persist_cli_flat_run(const std::filesystem::path& output_dir,
                                                        const report::FlatReport& report,
                                                        const CliRunMeta& meta) const override;
  common::Result<std::optional<report::SavedRun>> load_run(std::string_view run_id) const override;
  common::Result<std::vector<report::SavedRun>> load_runs_in_window(
      const std::optional<std::string>& since, const std::optional<std::string>& workflow,
      const std::optional<std::string>& env) const override;
  common::Result<std::optional<report::SavedRun>> load_last_green_run(
      std::string_view before_id, std::string_view workflow, const std::optional<std::string>& env) const override;
  common::Result<std::vector<report::RunSummary>> load_run_summaries() const override;
  common::Result<std::vector<RunWorkflow>> list_run_workflows() const override;
  common::Result<std::vector<StepInfo>> load_steps(std::string_view run_id) const override;
  common::Result<std::vector<report::RunTest>> load_run_tests(std::string_view run_id) const override;
  common::Result<std::vector<RunStub>> load_run_stubs_in_window(const std::optional<std::string>& since,
                                                                const std::optional<std::string>& workflow,
                                                                const std::optional<std::string>& env) const override;
  common::Status visit_test_rows(const std::vector<const RunStub*>& runs, RowSelection selection,
                                 const TestRowVisitor& visitor) const override;
  common::Result<std::vector<storage::CatalogEntry>> load_catalog(const std::optional<std::string>& since,
                                                                  const std::optional<std::string>& env) const override;
  common::Result<std::vector<std::vector<storage::CatalogEntry>>> load_catalogs(
      const std::vector<storage::CatalogWindow>& windows) const override;
  common::Result<std::vector<std::vector<storage::CatalogEntry>>> load_newest_entries(
      const std::vector<storage::CatalogWindow>& windows) const override;
  common::Result<std::vector<report::RunTest>> load_test_history(std::string_view test_key,
                                                                 const std::optional<std::string>& env,
                                                                 std::size_t limit) const override;
  common::Status save_release(const storage::Release& release) const override;
  common::Result<std::optional<storage::Release>> load_release(std::string_view release_id) const override;
  common::Result<std::vector<storage::Release>> list_releases() const override;
  common::Result<std::vector<storage::AuditEvent>> load_audit_events() const override;
  common::Result<storage::AuditEvent> record_release(const storage::Release& release, std::string_view ts,
                                                     std::string_view user, std::string_view action,
                                                     std::string_view details_json) const override;
  common::Result<std::uint64_t> prune(std::string_view cutoff) const override;
  common::Result<std::uint64_t> archive(std::string_view cutoff) const override;

  // Every readable run record of the report folder, oldest first (stable).
  common::Result<std::vector<report::SavedRun>> load_runs() const;
  // The same runs without their report trees (the stats kept), from their heads.
  common::Result<std::vector<report::SavedRun>> load_run_heads() const;

 private:
  struct HeadInFolder {
    report::SavedRun run;  // the head: the record without its report tree
    std::filesystem::path dir;
  };
  // The heads of the window's runs with their folders, in each_run's order.
  common::Result<std::vector<HeadInFolder>> heads_in_window(const std::optional<std::string>& since,
                                                            const std::optional<std::string>& workflow,
                                                            const std::optional<std::string>& env) const;
  // What `read` gives for each folder of the report folder, oldest first (stable).
  common::Result<std::vector<report::SavedRun>> each_run(
      const std::function<std::optional<report::SavedRun>(const std::filesystem::path&)>& read) const;
  // The runs retention may remove: older than the cutoff, a usable id, not held.
  common::Result<std::vector<report::SavedRun>> expired_runs(std::string_view cutoff) const;

  // Fixed at creation; the object owns nothing else.
  const std::filesystem::path report_dir_;
  const common::Clock& clock_;
};

// The release record in a release.json file; errors read "<path>: <cause>" or
// "<path>: not a readable release record: <cause>".
common::Result<storage::Release> read_release_record(const std::filesystem::path& path);

}  // namespace storage
