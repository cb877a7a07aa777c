// RunStorage: the one interface through which every recorded run, its steps and per-test
// rows, the releases and the audit chain of one report folder are reached.
//
// Two implementations exist: FilesStorage (plain files under the report folder) and
// SqliteStorage (the database runs.db in the same folder); run folders with their report
// files exist with both. create_storage makes one on the heap and hands it out as
// std::unique_ptr<RunStorage>; its owner (a dashboard's shared state for the life of the
// server, or a terminal run for one store) shares it by reference without a lock. Every
// operation is const and may be called from several threads at once: an implementation
// guards whatever state it keeps itself.
//
// Rules both implementations keep:
//   - run time stamps, the `since` of windows and retention cutoffs are RFC 3339 texts
//     compared byte by byte, never parsed; run ids compare as texts too;
//   - a window keeps runs whose timestamp >= since; an empty workflow selects runs without
//     one (or with an empty one), another workflow matches exactly; an env matches the
//     run's env, a run without env counting as ""; absent arguments do not filter;
//   - "oldest first" is ascending timestamp text;
//   - a run is held when a release in status "signed" lists its id; retention never
//     prunes, archives or sweeps a held run;
//   - every run id joined into a path passes storage::is_run_id first (an id that fails
//     names no folder: the path operations answer none and the flags false), and every
//     release id passes storage::is_release_id before a path is built from it;
//   - record_release is the only writer of the audit chain, serialised per implementation.
// An unknown run id, release id or test key is not an error: optional results are absent
// and lists are empty. Failures are common::Error values with their context chain; a
// failed operation hands back no partial result.
//
// The operations marked "default" have one body (run_storage.cpp) written in terms of the
// others; an implementation may replace them with its own queries.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "report/flat_report.h"
#include "report/report.h"
#include "report/run_test.h"
#include "report/saved_run.h"
#include "report/tally.h"
#include "storage/audit.h"
#include "storage/catalog.h"
#include "storage/release.h"
#include "storage/run_folders.h"

namespace storage {

// One step of a multi-step run. `index` counts from 1; `dir` is the step's folder inside
// the run's "html-report" folder ("step-<index>-<cleaned name>").
struct StepInfo {
  std::uint32_t index = 0;
  std::string project;
  bool success = false;
  std::string dir;
  bool operator==(const StepInfo&) const = default;
};

// {"index","project","success","dir"}.
common::Json to_json(const StepInfo& step);
// The "steps.json" form: a pretty JSON array of the steps' objects.
std::string steps_to_pretty(const std::vector<StepInfo>& steps);
// Requires all four keys in every object (in any order, other keys skipped).
common::Result<std::vector<StepInfo>> read_steps(std::string_view text);

// A light run row. `run` holds the whole record when the storage already had it in
// memory (the file storage fills it only for a run kept in a folder its id does not
// name; the SQLite storage never does).
// `passed` and `failed` are the report's expected and unexpected counts.
struct RunStub {
  std::string id;
  std::string timestamp;
  std::optional<report::SavedRun> run;
  std::uint32_t passed = 0;
  std::uint32_t failed = 0;
};

// One per-test row of a stored run as the analyses read it. The views are valid for the
// one visitor call and hold the texts as stored: the SQLite storage hands its bytes over
// unchecked, so a visitor makes a text valid UTF-8 (common::decode_lossy) where it keeps it.
// `error_message` is the row's short error text (report::TestRow's errorMessage),
// given only for rows whose status is "unexpected".
struct TestRowView {
  std::string_view key;
  std::string_view file;
  std::string_view title_path;
  std::string_view project;
  std::string_view status;
  double duration_ms = 0;
  std::optional<std::string_view> error_message;
  // A number the storage gives the row's key, the same for every row of that key and no
  // other within one visit (small, from 0); absent when the storage numbers none.
  std::optional<std::uint32_t> key_number;
  // The outcome `status` counts as, where the storage read it, and a number it gives the
  // status text, the same for every row of that text and no other within one visit;
  // absent when the storage gives none (the reader then looks at `status`).
  std::optional<report::Outcome> outcome;
  std::optional<std::uint32_t> status_number;
};

// The rows visit_test_rows hands over: all, or only the "unexpected" ones with an error
// text.
enum class RowSelection { kAll, kFailedWithMessage };

// Called with the position of the run in the list given and one of its rows.
using TestRowVisitor = std::function<void(std::size_t run, const TestRowView& row)>;

// A workflow seen in stored runs ("" for runs without one).
struct RunWorkflow {
  std::string workflow;
  std::string workflow_name;
  bool operator==(const RunWorkflow&) const = default;
};

// What the run list's entity tag is made of for one selection of summaries: how many there
// are and, when there is one, the last one's id and report flags.
struct RunListHead {
  std::uint64_t count = 0;
  std::string last_id;
  bool last_has_html_report = false;
  bool last_has_allure_report = false;
  bool operator==(const RunListHead&) const = default;
};

// An environment seen in stored runs ("" for runs without one) and its run count.
struct RunEnvironment {
  std::string env;
  std::int64_t runs = 0;
  bool operator==(const RunEnvironment&) const = default;
};

// Compact JSON arrays of {"workflow","workflow_name"} and {"env","runs"}.
std::string workflows_compact(const std::vector<RunWorkflow>& workflows);
std::string environments_compact(const std::vector<RunEnvironment>& environments);

// The identity of a run recorded outside the step-by-step run pipeline.
struct CliRunMeta {
  std::optional<std::string> config;
  std::optional<std::string> project;
  std::optional<std::string> env;
  std::optional<std::string> script;
  std::optional<std::string> project_version;
};

using HeldRunIds = std::unordered_set<std::string>;

// Who opens a storage: a server, which keeps it open for as long as it runs, or one
// command (a terminal run), which opens it, stores one run and ends (sqlite_schema.h
// tells how the database is opened for each).
enum class StorageUse { kServing, kOneCommand };

class RunStorage {
 public:
  virtual ~RunStorage() = default;

  // 1. The report folder this storage serves.
  virtual std::filesystem::path report_dir() const = 0;
  // 2. A new run id and its newly created folder (make_run_id on the report folder at the
  // wall time of the clock the storage was made with), owned by the handle returned: a
  // folder that is neither kept nor discarded is given up when the handle ends.
  virtual common::Result<RunFolder> allocate_run_dir() const = 0;
  // 3 (default). report_dir / id; none when the id fails is_run_id.
  virtual std::optional<std::filesystem::path> run_dir(std::string_view run_id) const;
  // 4. Stores the record under its id and, when `steps` is given and not empty, the steps.
  virtual common::Status persist_run(const report::SavedRun& run,
                                     const std::optional<std::vector<StepInfo>>& steps) const = 0;
  // 5. Allocates a run, stores a record built from the report and meta (timestamp = now),
  // then copies the Playwright HTML report of `output_dir` into the run folder; a run that
  // could not be stored leaves no empty folder. The report is taken by value: a caller
  // done with it moves it in and it is held once.
  virtual common::Result<report::SavedRun> persist_cli_run(const std::filesystem::path& output_dir,
                                                           report::Report report, const CliRunMeta& meta) const = 0;
  // 5b. persist_cli_run of report.to_report(): the same record, rows and files, written
  // from the flat report test by test without building the tree. The record handed back
  // holds the report's stats but none of its suites.
  virtual common::Result<report::SavedRun> persist_cli_flat_run(const std::filesystem::path& output_dir,
                                                                const report::FlatReport& report,
                                                                const CliRunMeta& meta) const = 0;
  // 6. One run; absent when no such run is stored.
  virtual common::Result<std::optional<report::SavedRun>> load_run(std::string_view run_id) const = 0;
  // 6a (default). The same run without its report: every other field as load_run gives
  // it, the report an empty Report{}. The default loads the run and drops the tree; the
  // SQLite storage reads no report at all.
  virtual common::Result<std::optional<report::SavedRun>> load_run_without_report(std::string_view run_id) const;
  // 7. The runs of the window, oldest first.
  virtual common::Result<std::vector<report::SavedRun>> load_runs_in_window(
      const std::optional<std::string>& since, const std::optional<std::string>& workflow,
      const std::optional<std::string>& env) const = 0;
  // 8 (default). The same window as stubs, oldest first.
  virtual common::Result<std::vector<RunStub>> load_run_stubs_in_window(const std::optional<std::string>& since,
                                                                        const std::optional<std::string>& workflow,
                                                                        const std::optional<std::string>& env) const;
  // 9. Of the runs whose id < before_id, whose workflow ("" when none) equals `workflow`,
  // whose env equals `env` when given and without a failed test: the greatest id.
  virtual common::Result<std::optional<report::SavedRun>> load_last_green_run(
      std::string_view before_id, std::string_view workflow, const std::optional<std::string>& env) const = 0;
  // 10. Every run's summary with its report flags set, oldest first.
  virtual common::Result<std::vector<report::RunSummary>> load_run_summaries() const = 0;
  // 11 (default). The summaries of one workflow's runs ("" for runs without one).
  virtual common::Result<std::vector<report::RunSummary>> load_run_summaries_by_workflow(
      std::string_view workflow) const;
  // 11b (default). The head of the summaries that load_run_summaries answers (with a
  // workflow: load_run_summaries_by_workflow), of them only those whose env ("" when none)
  // equals `env` when given, in the same order; without reading every summary where the
  // implementation can.
  virtual common::Result<RunListHead> load_run_list_head(const std::optional<std::string>& workflow,
                                                         const std::optional<std::string>& env) const;
  // 11c (default: none). The head load_run_list_head answers for the same selection, from
  // what the storage remembers of its last answer, when it can tell at once that nothing
  // was stored, replaced or removed since, by this object or any other writer of the same
  // history; none otherwise (nothing remembered, a writer holding a lock, any doubt). For a
  // caller that may not wait: it reads no summary and waits for no lock; the report flags
  // are read anew, as load_run_list_head reads them.
  virtual std::optional<RunListHead> known_run_list_head(const std::optional<std::string>& workflow,
                                                         const std::optional<std::string>& env) const;
  // 12. Every workflow id seen, with the name of its most recent run, most recent first.
  virtual common::Result<std::vector<RunWorkflow>> list_run_workflows() const = 0;
  // 13 (default). Every env seen in the window with its run count, ascending env text.
  virtual common::Result<std::vector<RunEnvironment>> list_run_environments(
      const std::optional<std::string>& since) const;
  // 14. The run's steps in stored order; empty when there are none.
  virtual common::Result<std::vector<StepInfo>> load_steps(std::string_view run_id) const = 0;
  // 15. The run's per-test rows in report order; empty for a run that is not stored.
  virtual common::Result<std::vector<report::RunTest>> load_run_tests(std::string_view run_id) const = 0;
  // 16. The rows of one test across runs, newest run first, at most `limit`.
  virtual common::Result<std::vector<report::RunTest>> load_test_history(std::string_view test_key,
                                                                         const std::optional<std::string>& env,
                                                                         std::size_t limit) const = 0;
  // 17 (default). The catalog of every test in the window.
  virtual common::Result<std::vector<storage::CatalogEntry>> load_catalog(const std::optional<std::string>& since,
                                                                          const std::optional<std::string>& env) const;
  // 17b (default). The catalogs of several windows in the order given, each what
  // load_catalog answers for it; the runs of the windows' union are read once.
  virtual common::Result<std::vector<std::vector<storage::CatalogEntry>>> load_catalogs(
      const std::vector<storage::CatalogWindow>& windows) const;
  // 17c (default). Per window, the entries load_catalogs answers with at least the fields
  // of each test's newest row filled (testKey, file, titlePath, project, tags, lastStatus,
  // lastRunId, lastSeen); the counts, passRate, firstSeen and workflows may be left empty.
  // For readers that only look at a test's newest row (the requirement matrix).
  virtual common::Result<std::vector<std::vector<storage::CatalogEntry>>> load_newest_entries(
      const std::vector<storage::CatalogWindow>& windows) const;
  // 17d (default). A text naming the stored state that load_catalog(since, env) reads, for
  // every env: while calls on this object answer the same text, the runs from `since` are
  // the same runs with the same rows, so what was made from them for one call still holds
  // for the other. The text changes when a run is stored, replaced or removed, by this
  // process or another, and when a run enters or leaves the window. Absent (the default)
  // when the storage cannot tell without reading the runs: nothing may then be reused.
  virtual common::Result<std::optional<std::string>> window_state(const std::optional<std::string>& since) const;
  // 18 (default). The catalog over exactly the given runs (an id listed twice counts twice).
  virtual common::Result<std::vector<storage::CatalogEntry>> load_catalog_of_runs(
      const std::vector<std::string>& run_ids) const;
  // 19. Stores a release, creating or replacing it.
  virtual common::Status save_release(const storage::Release& release) const = 0;
  // 20. One release; absent when there is none (or the id is not a release id).
  virtual common::Result<std::optional<storage::Release>> load_release(std::string_view release_id) const = 0;
  // 21. Every release, createdAt descending, then id descending.
  virtual common::Result<std::vector<storage::Release>> list_releases() const = 0;
  // 22 (default). The ids listed by releases in status "signed".
  virtual common::Result<HeldRunIds> held_run_ids() const;
  // 23. The whole audit chain in chain order; empty when there is none.
  virtual common::Result<std::vector<storage::AuditEvent>> load_audit_events() const = 0;
  // 24. Saves the release and appends one chained audit event whose target is its id.
  virtual common::Result<storage::AuditEvent> record_release(const storage::Release& release, std::string_view ts,
                                                             std::string_view user, std::string_view action,
                                                             std::string_view details_json) const = 0;
  // 25 (default). Whether the run folder holds an HTML report; false for a bad id.
  virtual bool has_html_report(std::string_view run_id) const;
  // 26 (default). report_dir / id / "html-report"; none when the id fails is_run_id.
  virtual std::optional<std::filesystem::path> html_report_path(std::string_view run_id) const;
  // 27 (default). report_dir / id / "allure-report"; none when the id fails is_run_id.
  virtual std::optional<std::filesystem::path> allure_report_path(std::string_view run_id) const;
  // 28 (default). Whether "allure-report/index.html" exists; false for a bad id.
  virtual bool has_allure_report(std::string_view run_id) const;
  // 29. Deletes the runs older than the cutoff that no signed release holds; the number
  // of run folders removed.
  virtual common::Result<std::uint64_t> prune(std::string_view cutoff) const = 0;
  // 30. Moves those runs into archive files instead; the number archived.
  virtual common::Result<std::uint64_t> archive(std::string_view cutoff) const = 0;
  // 31 (default). Visits the per-test rows of the given runs: the runs in the order given,
  // each run's rows in report order. A stub without its run has the run loaded by id; a
  // run that is no longer stored has no rows. The default walks each report once through
  // the process-wide flatten cache (report::flatten_tests_cached); the SQLite storage
  // reads its run_tests rows and the file storage each run's rows digest, neither
  // parsing a report. A failure stops the visit.
  virtual common::Status visit_test_rows(const std::vector<const RunStub*>& runs, RowSelection selection,
                                         const TestRowVisitor& visitor) const;
};

// Whether a run passes the window rules above.
bool in_window(const report::SavedRun& run, const std::optional<std::string>& since,
               const std::optional<std::string>& workflow, const std::optional<std::string>& env);

// The record persist_cli_run stores: the new id, the time of storing, the meta's fields,
// no workflow and no retry attempt, the report.
report::SavedRun cli_run_record(std::string id, std::string timestamp, report::Report report, const CliRunMeta& meta);

// A flat terminal run before its report is written: its folder allocated for `now` in
// `report_dir`, and the record persist_cli_flat_run stores, holding the report's counts
// only (the tests are written from the flat report itself).
struct FlatCliRun {
  RunFolder folder;
  report::SavedRun run;
};
common::Result<FlatCliRun> start_flat_cli_run(const std::filesystem::path& report_dir, common::time_text::TimePoint now,
                                              const report::FlatReport& report, const CliRunMeta& meta);

}  // namespace storage
