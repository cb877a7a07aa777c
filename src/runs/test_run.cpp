// The ad-hoc run: one test command of one config, without steps, in a temporary
// workspace, recorded with persist_cli_run.
#include <system_error>

#include "adapters/test_step.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"
#include "runner/allure.h"
#include "runner/env_files.h"
#include "runner/failure_hints.h"
#include "runner/run_redaction.h"
#include "runner/workspace.h"
#include "runs/follow_ups.h"
#include "runs/workflow_run.h"
#include "secrets/redact.h"
#include "storage/interrupted_runs.h"

namespace runs {

using dashboard::AppState;

namespace fs = std::filesystem;

// Runs a single test command in a fresh workspace and turns its outcome into a stored run. The env
// files, then the Allure and OMBRIX_ENV values, build the command's environment; the executor runs
// it, and the captured report goes to storage, whose new id leads to the run's own folder. One
// redactor is passed along the whole way and masks the log last. Failures before storage leave
// through the `masked` lambda, except the dependency check, and a command that selected no tests
// returns without a record.
common::Result<RunResult> run_test_blocking(AppState& state, const std::optional<std::string>& env,
                                            const std::optional<std::string>& config,
                                            const std::optional<std::string>& project, storage::ExecutingRun* started) {
  const fs::path& dir = state.project_dir;
  secrets::Redactor redactor;
  std::string setup_lines;  // what the executor printed while it was made
  // Captures setup_lines by reference, so an error raised after the executor was made shows its
  // output beneath the headline, while earlier errors show only their own causes.
  const auto masked = [&](const common::Error& e) { return runs::failed_run(redactor, e, setup_lines); };

  if (auto missing = state.run_tools.adapter_for(dir)->dependency_error(dir)) return common::Error(*missing);
  auto env_vars = runner::load_run_env_files(dir, env, redactor);
  if (!env_vars.ok()) return masked(env_vars.error());
  auto workspace = runner::Workspace::create("run");
  if (!workspace.ok()) return masked(workspace.error());
  const fs::path& space = workspace->path();
  // Dropped once the run is stored; a server killed before that leaves it to the next
  // start, which removes the workspace.
  storage::ExecutingRun executing =
      storage::ExecutingRun::mark(state.storage->report_dir(), space.filename().string(),
                                  config ? "Ad-hoc run of " + *config : "Ad-hoc run", space);
  // The caller's mark is given up only once this run holds its own, so an interrupted run is not
  // left without one.
  if (started && executing.held()) started->clear();

  runner::RunConfig cfg;
  cfg.project_dir = dir;
  cfg.out_dir = space;
  if (config) cfg.config = fs::path(*config);
  cfg.projects = project;
  cfg.env = std::move(env_vars).value();
  const bool allure = runner::allure_enabled(dir);
  if (allure) {
    std::error_code ec;
    fs::create_directories(space / "allure-results", ec);
    // Set after the env files were loaded, so this path replaces a value of the same name from
    // them.
    cfg.env.insert_or_assign("ALLURE_RESULTS_DIR", (space / "allure-results").string());
  }
  const bool env_files_on = state.settings->load_velmora(dir).project_settings.env_files_enabled();
  cfg.env.insert_or_assign("OMBRIX_ENV", runner::ombrix_env_value(env_files_on, env));

  LogSink sink;
  auto exec = state.run_tools.executor_for(dir, space, [&](const std::string& line) { sink.line(line); });
  // Taken before the check of exec, because a failed set-up needs these lines in its error.
  setup_lines = sink.take();
  if (!exec.ok()) return masked(exec.error());
  std::optional<std::string> code_version = (*exec)->code_version();
  if (!code_version && state.run_tools.code_version_for)
    code_version = state.run_tools.code_version_for(dir, state.storage->report_dir());
  auto captured = adapters::run_tests_captured(cfg, **exec, redactor);
  (*exec)->dispose();
  if (!captured.ok()) return masked(captured.error());

  std::string log = setup_lines + sink.take() + captured->log;
  if (adapters::selected_no_tests(captured->report, log)) {
    runner::append_no_tests_hint(log, dir);
    return RunResult{redactor.apply(log), std::nullopt, false, true};
  }

  storage::CliRunMeta meta;
  meta.config = config;
  meta.project = project;
  meta.env = runner::recorded_env(dir, env);
  meta.project_version = code_version;
  auto stored = state.storage->persist_cli_run(space, captured->report, meta);
  if (!stored.ok()) return runs::unrecorded(redactor, stored.error());
  executing.clear();
  if (allure) {
    // The results are still read from the workspace, but the report is built under the stored
    // run's id.
    if (auto report_dir = state.storage->allure_report_path(stored->id)) {
      (void)runner::build_allure_report(space / "allure-results", *report_dir);
    }
  }
  // Sealing comes after the Allure build so that it covers that report too; its lines join the log
  // before the final masking.
  if (auto run_dir = state.storage->run_dir(stored->id)) {
    for (const auto& line : runner::seal_run_folder(redactor, *run_dir)) log += line + "\n";
  }
  runs::start_metrics_push(state.keys, state.settings, state.state_root, *stored);
  // Only unexpected results fail the run: 5 expected, 1 flaky and 0 unexpected pass, 1 unexpected
  // does not.
  return RunResult{redactor.apply(log), stored->id, captured->report.stats.unexpected == 0, captured->rerunnable};
}

}  // namespace runs
