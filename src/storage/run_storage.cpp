/*
 * Answers the questions about stored runs that can be derived from a few basic loads: window
 * stubs, run list heads, environment counts, held ids, test catalogs and row visits. Most of these
 * RunStorage bodies call a virtual load such as load_runs_in_window, load_run or
 * load_run_summaries, pass its error straight back, then filter or fold the result in memory. The
 * object keeps nothing between calls, so each answer is as fresh as the load beneath it. The free
 * functions beside them read and write the small JSON forms, test one run against a window and
 * build the record of a terminal run.
 */
#include "storage/run_storage.h"

#include <map>

#include "common/file_names.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/record.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "report/cross_run.h"

// Written through these tables; read_steps keeps its own reader.
OMBRIX_WRITTEN_FIELDS(storage::StepInfo, std::make_tuple(field("index", &R::index), field("project", &R::project),
                                                         field("success", &R::success), field("dir", &R::dir)));
OMBRIX_TS_ANSWER(storage::StepInfo, StepInfo);

OMBRIX_WRITTEN_FIELDS(storage::RunWorkflow,
                      std::make_tuple(field("workflow", &R::workflow), field("workflow_name", &R::workflow_name)));
OMBRIX_TS_ANSWER(storage::RunWorkflow, RunWorkflow);

OMBRIX_WRITTEN_FIELDS(storage::RunEnvironment, std::make_tuple(field("env", &R::env), field("runs", &R::runs)));
OMBRIX_TS_ANSWER(storage::RunEnvironment, RunEnvironment);

namespace storage {
namespace {

namespace fs = std::filesystem;

// Returns a reference, not a copy: either into the argument, which must outlive the use, or to one
// static empty string. Absent and "" therefore compare equal wherever this is used.
const std::string& or_empty(const std::optional<std::string>& text) {
  static const std::string kEmpty;
  return text ? *text : kEmpty;
}

// Feeds one run's rows to the catalog, each with its position in the run. The rows are only read,
// so load_catalogs can pass the same vector for several windows.
void add_rows(storage::Catalog& cat, const report::SavedRun& run, const std::vector<report::RunTest>& rows) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    cat.add(storage::CatalogRow::from_run_test(rows[i], run.workflow_name, i));
  }
}

}  // namespace

common::Json to_json(const StepInfo& step) { return common::write_fields(step); }

std::string steps_to_pretty(const std::vector<StepInfo>& steps) { return common::pretty(common::encode(steps)); }

// Stops at the first problem and returns it, so a single bad object rejects the whole list. Within
// an object the keys are checked in the order index, project, success, dir: if both project and
// dir are missing, project is the one reported.
common::Result<std::vector<StepInfo>> read_steps(std::string_view text) {
  auto json = common::parse(text);
  if (!json.ok()) return std::move(json).error();
  // Text can be valid JSON and still not be a list, such as a lone object; that is reported as a
  // type error before the loop runs.
  if (!json->is_array()) return common::invalid_type(*json, "a sequence", {}, "");
  std::vector<StepInfo> steps;
  for (const auto& item : *json) {
    auto obj = common::Object::open(item, "struct StepInfo", {}, "");
    if (!obj.ok()) return std::move(obj).error();
    auto index = obj->required<std::uint32_t>("index");
    if (!index.ok()) return std::move(index).error();
    auto project = obj->required<std::string>("project");
    if (!project.ok()) return std::move(project).error();
    auto success = obj->required<bool>("success");
    if (!success.ok()) return std::move(success).error();
    auto dir = obj->required<std::string>("dir");
    if (!dir.ok()) return std::move(dir).error();
    // The values are matched by position, so their order must follow the member order of StepInfo.
    steps.push_back(StepInfo{*index, std::move(*project), *success, std::move(*dir)});
  }
  return steps;
}

// Goes through the field table of RunWorkflow near the top, so the keys in the output are changed
// there and not here.
std::string workflows_compact(const std::vector<RunWorkflow>& workflows) {
  return common::compact(common::write_value(common::ByTable{}, workflows));
}

std::string environments_compact(const std::vector<RunEnvironment>& environments) {
  return common::compact(common::write_value(common::ByTable{}, environments));
}

// Applies the three filters one after another and rejects on the first that fails. With workflow
// "" and env "qa", a run without a workflow in env "qa" passes, while one with workflow "w1" is
// rejected before env is looked at.
bool in_window(const report::SavedRun& run, const std::optional<std::string>& since,
               const std::optional<std::string>& workflow, const std::optional<std::string>& env) {
  if (since && run.timestamp < *since) return false;
  if (workflow) {
    if (workflow->empty()) {
      // Both an absent and an empty workflow count as having none, so only a non-empty one is
      // turned away.
      if (run.workflow && !run.workflow->empty()) return false;
    } else if (run.workflow != *workflow) {
      return false;
    }
  }
  // Asking for env "" selects the runs without an env; leaving the argument absent selects every
  // env.
  if (env && or_empty(run.env) != *env) return false;
  return true;
}

report::SavedRun cli_run_record(std::string id, std::string timestamp, report::Report report, const CliRunMeta& meta) {
  report::SavedRun run;
  run.id = std::move(id);
  run.timestamp = std::move(timestamp);
  run.script = meta.script;
  run.config = meta.config;
  run.project = meta.project;
  run.env = meta.env;
  run.project_version = meta.project_version;
  run.report = std::move(report);
  return run;
}

// Works in three steps: allocate the folder, build a record from its id and the same `now`, then
// hand over both. The folder handle moves into the result, so the caller becomes responsible for
// keeping or discarding it.
common::Result<FlatCliRun> start_flat_cli_run(const std::filesystem::path& report_dir, common::time_text::TimePoint now,
                                              const report::FlatReport& report, const CliRunMeta& meta) {
  auto folder = RunFolder::allocate(report_dir, now);
  if (!folder.ok()) return std::move(folder).error();
  // Only the stats are copied; the suites stay empty, so the record must not be used as a source
  // of tests.
  report::Report counts;
  counts.stats = report.stats;
  report::SavedRun run = cli_run_record(folder->id(), common::time_text::rfc3339_utc(now), std::move(counts), meta);
  // The record has to be complete by now, because its id was read from the folder handle that is
  // moved away here.
  return FlatCliRun{std::move(*folder), std::move(run)};
}

// ---- default operations ----

common::Result<std::optional<report::SavedRun>> RunStorage::load_run_without_report(std::string_view run_id) const {
  auto run = load_run(run_id);
  // Checks for success and then for presence, since an error and an unknown run must both pass
  // through unchanged.
  if (run.ok() && *run) (*run)->report = report::Report{};
  return run;
}

std::optional<fs::path> RunStorage::run_dir(std::string_view run_id) const {
  if (!is_run_id(run_id)) return std::nullopt;
  return report_dir() / std::string(run_id);
}

std::optional<fs::path> RunStorage::html_report_path(std::string_view run_id) const {
  if (!is_run_id(run_id)) return std::nullopt;
  return common::html_report_dir(report_dir(), run_id);
}

std::optional<fs::path> RunStorage::allure_report_path(std::string_view run_id) const {
  if (!is_run_id(run_id)) return std::nullopt;
  return common::allure_report_dir(report_dir(), run_id);
}

bool RunStorage::has_html_report(std::string_view run_id) const {
  if (!is_run_id(run_id)) return false;
  return html_report_exists(report_dir() / std::string(run_id));
}

bool RunStorage::has_allure_report(std::string_view run_id) const {
  if (!is_run_id(run_id)) return false;
  return allure_report_exists(report_dir() / std::string(run_id));
}

// Collects into a set, so a run listed by two signed releases appears once. If the releases cannot
// be listed the error is returned, not an empty set, which a caller would take to mean that
// nothing is held.
common::Result<HeldRunIds> RunStorage::held_run_ids() const {
  auto releases = list_releases();
  if (!releases.ok()) return std::move(releases).error();
  HeldRunIds held;
  for (const auto& r : *releases) {
    if (r.status != "signed") continue;
    held.insert(r.runIds.begin(), r.runIds.end());
  }
  return held;
}

common::Result<std::vector<RunStub>> RunStorage::load_run_stubs_in_window(const std::optional<std::string>& since,
                                                                          const std::optional<std::string>& workflow,
                                                                          const std::optional<std::string>& env) const {
  auto runs = load_runs_in_window(since, workflow, env);
  if (!runs.ok()) return std::move(runs).error();
  std::vector<RunStub> stubs;
  stubs.reserve(runs->size());
  for (auto& run : *runs) {
    // Id, timestamp and counts are copied out before the next line moves the whole run into the
    // stub; after that move they could no longer be read from `run`.
    RunStub stub{run.id, run.timestamp, std::nullopt, run.report.stats.expected, run.report.stats.unexpected};
    stub.run = std::move(run);
    stubs.push_back(std::move(stub));
  }
  return stubs;
}

// Takes each run from its stub or loads it by id, flattens its report and passes the matching rows
// on. Rows already visited are not taken back when a later load fails, so on an error the
// visitor's own results are partial.
common::Status RunStorage::visit_test_rows(const std::vector<const RunStub*>& runs, RowSelection selection,
                                           const TestRowVisitor& visitor) const {
  const fs::path dir = report_dir();
  for (std::size_t i = 0; i < runs.size(); ++i) {
    // Owns a run loaded in this round, while `run` merely points at it or at the stub's copy. It
    // is declared outside the `if` so that the pointer stays valid through the row loop.
    std::optional<report::SavedRun> loaded;
    const report::SavedRun* run = runs[i]->run ? &*runs[i]->run : nullptr;
    if (run == nullptr) {
      auto found = load_run(runs[i]->id);
      if (!found.ok()) return std::move(found).error();
      // Skipping does not shift the numbering: if the second of three runs is gone, the visitor
      // sees positions 0 and 2.
      if (!*found) continue;
      loaded = std::move(**found);
      run = &*loaded;
    }
    // Held for the whole inner loop because the views given to the visitor point into these rows.
    const report::SharedRows rows = report::flatten_tests_cached(dir, *run);
    for (const report::TestRow& row : *rows) {
      const bool failed = row.status == "unexpected";
      if (selection == RowSelection::kFailedWithMessage && !(failed && row.errorMessage)) {
        continue;
      }
      TestRowView view{row.key,        row.file,     row.titlePath, row.project,  row.status,
                       row.durationMs, std::nullopt, std::nullopt,  std::nullopt, std::nullopt};
      // Set for failed rows alone, even when all rows are selected; a row with another status that
      // carries an error text is passed on without it.
      if (failed && row.errorMessage) view.error_message = *row.errorMessage;
      visitor(i, view);
    }
  }
  return common::ok_status();
}

common::Result<std::vector<report::RunSummary>> RunStorage::load_run_summaries_by_workflow(
    std::string_view workflow) const {
  auto all = load_run_summaries();
  if (!all.ok()) return std::move(all).error();
  std::vector<report::RunSummary> out;
  for (auto& s : *all) {
    // Moving is fine because `all` is a local list that is discarded afterwards; the order of the
    // kept summaries is unchanged.
    if (or_empty(s.workflow) == workflow) out.push_back(std::move(s));
  }
  return out;
}

// Counts the matching summaries and remembers the last, which is the newest as the list runs
// oldest first. For envs "qa", "dev", "qa" and env "qa", the count is 2 and the id is that of the
// third.
common::Result<RunListHead> RunStorage::load_run_list_head(const std::optional<std::string>& workflow,
                                                           const std::optional<std::string>& env) const {
  // The test is for presence, not emptiness: workflow "" takes the first branch and selects runs
  // without a workflow.
  auto list = workflow ? load_run_summaries_by_workflow(*workflow) : load_run_summaries();
  if (!list.ok()) return std::move(list).error();
  RunListHead head;
  // Points into `list`, so its fields are copied into the head while the list is still alive. It
  // stays null when nothing matches, leaving the head at its defaults.
  const report::RunSummary* last = nullptr;
  for (const report::RunSummary& s : *list) {
    if (env && or_empty(s.env) != *env) continue;
    ++head.count;
    last = &s;
  }
  if (last != nullptr) {
    head.last_id = last->id;
    head.last_has_html_report = last->has_html_report;
    head.last_has_allure_report = last->has_allure_report;
  }
  return head;
}

std::optional<RunListHead> RunStorage::known_run_list_head(const std::optional<std::string>&,
                                                           const std::optional<std::string>&) const {
  return std::nullopt;
}

common::Result<std::vector<RunEnvironment>> RunStorage::list_run_environments(
    const std::optional<std::string>& since) const {
  auto runs = load_runs_in_window(since, std::nullopt, std::nullopt);
  if (!runs.ok()) return std::move(runs).error();
  // The ordered map is what gives the promised ascending env order. Runs with no env, env "" and
  // env "qa" yield "" with 2, then "qa" with 1.
  std::map<std::string, std::int64_t> counts;
  for (const auto& run : *runs) ++counts[or_empty(run.env)];
  std::vector<RunEnvironment> out;
  for (auto& [env, n] : counts) out.push_back(RunEnvironment{env, n});
  return out;
}

common::Result<std::vector<storage::CatalogEntry>> RunStorage::load_catalog(
    const std::optional<std::string>& since, const std::optional<std::string>& env) const {
  auto runs = load_runs_in_window(since, std::nullopt, env);
  if (!runs.ok()) return std::move(runs).error();
  storage::Catalog cat;
  for (const auto& run : *runs) add_rows(cat, run, report::run_tests_of(run));
  return cat.finish();
}

common::Result<std::vector<std::vector<storage::CatalogEntry>>> RunStorage::load_newest_entries(
    const std::vector<storage::CatalogWindow>& windows) const {
  // Full entries satisfy the weaker promise of this operation, so an implementation replaces it
  // only to save work.
  return load_catalogs(windows);
}

common::Result<std::vector<std::vector<storage::CatalogEntry>>> RunStorage::load_catalogs(
    const std::vector<storage::CatalogWindow>& windows) const {
  // The runs of all windows are loaded once and each run's rows made once.
  std::vector<storage::Catalog> cats(windows.size());
  // With no windows there is no union to compute, so nothing is loaded and the answer is an empty
  // list.
  if (!windows.empty()) {
    // Loaded without an env filter because the windows may differ in env; each window's own env is
    // applied in the loop below.
    auto runs = load_runs_in_window(storage::union_since(windows), std::nullopt, std::nullopt);
    if (!runs.ok()) return std::move(runs).error();
    for (const auto& run : *runs) {
      // Filled when the first window accepts the run, then reused, so a run that fits no window is
      // never flattened.
      std::optional<std::vector<report::RunTest>> rows;
      for (std::size_t w = 0; w < windows.size(); ++w) {
        // The union is wider than a single window, so each run is tested again. With windows for
        // env "qa" and for every env, a "dev" run goes to the second catalog only.
        if (!in_window(run, windows[w].since, std::nullopt, windows[w].env)) continue;
        if (!rows) rows = report::run_tests_of(run);
        add_rows(cats[w], run, *rows);
      }
    }
  }
  std::vector<std::vector<storage::CatalogEntry>> out;
  for (storage::Catalog& cat : cats) out.push_back(cat.finish());
  return out;
}

common::Result<std::optional<std::string>> RunStorage::window_state(const std::optional<std::string>&) const {
  return std::optional<std::string>();
}

// Takes the runs in the order given and loads each one's record and rows separately. Unknown ids
// are skipped, while a failed load ends the whole call.
common::Result<std::vector<storage::CatalogEntry>> RunStorage::load_catalog_of_runs(
    const std::vector<std::string>& run_ids) const {
  storage::Catalog cat;
  for (const auto& id : run_ids) {
    auto run = load_run(id);
    if (!run.ok()) return std::move(run).error();
    // The record is needed before the rows, as add_rows takes the workflow name from it.
    if (!*run) continue;
    auto rows = load_run_tests(id);
    if (!rows.ok()) return std::move(rows).error();
    add_rows(cat, **run, *rows);
  }
  return cat.finish();
}

}  // namespace storage
