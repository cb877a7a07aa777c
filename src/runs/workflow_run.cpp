#include "runs/workflow_run.h"

#include <fmt/format.h>

#include <system_error>

#include "common/console.h"
#include "common/file_io.h"
#include "common/json_write.h"
#include "common/time_text.h"
#include "config/runner_config_file.h"
#include "config/velmora_file.h"
#include "executor/adapters/adapters.h"
#include "executor/adapters/pre_script.h"
#include "executor/adapters/pre_script_run.h"
#include "executor/adapters/test_step.h"
#include "executor/container/choose.h"
#include "executor/runner/allure.h"
#include "executor/runner/env_files.h"
#include "executor/runner/failure_hints.h"
#include "executor/runner/run_redaction.h"
#include "report/step_report.h"
#include "runs/follow_ups.h"
#include "secrets/redact.h"
#include "secrets/secret_source.h"
#include "secrets/step_env.h"
#include "storage/interrupted_runs.h"
#include "storage/run_folders.h"

namespace runs {

void add_step_report(std::optional<report::Report>& run_report, const report::Report& step) {
  if (!run_report) {
    run_report = step;
    return;
  }
  auto& s = run_report->stats;
  s.expected += step.stats.expected;
  s.unexpected += step.stats.unexpected;
  s.flaky += step.stats.flaky;
  s.skipped += step.stats.skipped;
  s.duration += step.stats.duration;
  run_report->suites.insert(run_report->suites.end(), step.suites.begin(), step.suites.end());
}

void add_pre_step_failure(std::optional<report::Report>& run_report) {
  if (!run_report) {
    run_report = runner::placeholder_report();
    return;
  }
  run_report->stats.unexpected += 1;
}

common::Error unrecorded(const redact::Redactor& redactor, const common::Error& error) {
  return common::Error(redactor.apply(error.to_string()));
}

std::string failure_mode_of(std::string_view configured) {
  if (configured == "fallback" || configured == "cache") return std::string(configured);
  return "fail";
}

}  // namespace runs

namespace web {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAllureResults = "allure-results";
constexpr std::string_view kAllureGenerated = "=== Allure report generated ===\n";

// Disposes of the run's executor exactly once, on every path.
class ExecutorHold {
 public:
  explicit ExecutorHold(std::unique_ptr<executor::RunExecutor> e) : e_(std::move(e)) {}
  ~ExecutorHold() { dispose(); }
  ExecutorHold(const ExecutorHold&) = delete;
  ExecutorHold& operator=(const ExecutorHold&) = delete;
  const executor::RunExecutor& operator*() const { return *e_; }
  const executor::RunExecutor* operator->() const { return e_.get(); }
  void dispose() {
    if (e_ && !disposed_) {
      disposed_ = true;
      e_->dispose();
    }
  }

 private:
  std::unique_ptr<executor::RunExecutor> e_;
  bool disposed_ = false;
};

common::Status make_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return common::Error::from_errno("Failed to create " + dir.string(), ec.value());
  return common::ok_status();
}

std::optional<std::string> non_empty(const std::string& text) {
  return text.empty() ? std::nullopt : std::optional<std::string>(text);
}

// The pre-run script counts as baked into the executor's image when its words are the
// image's baked command.
bool baked_into_image(const executor::RunExecutor& exec, std::string_view script) {
  const auto baked = exec.baked_pre_script();
  if (!baked) return false;
  const auto words = pre_script::tokenize(script);
  return words && *words == *baked;
}

void write_audit_file(const fs::path& run_dir, const std::vector<auth::SecretRead>& reads) {
  std::string text;
  try {
    common::Json list = common::Json::array();
    for (const auto& r : reads) list.push_back(auth::to_json(r));
    text = json_text::pretty(list);
  } catch (const std::exception& e) {
    console::err_line(std::string("  [secrets] could not serialise the audit trail: ") + e.what());
    return;
  }
  file_io::WriteOptions options;
  options.mode = 0600;
  if (auto written = file_io::write_file(run_dir / "secret-reads.json", text, options); !written.ok()) {
    console::err_line("  [secrets] could not write the audit trail: " + written.error().to_string());
  }
}

// The run's state from preparation to the end of its steps.
struct WorkflowRun {
  redact::Redactor redactor;
  std::string log;
  LogSink sink;
  std::optional<report::Report> run_report;
  std::vector<storage::StepInfo> steps;
  bool passed = true;
  bool rerunnable = true;

  // The error as the run state shows it: its headline, masked.
  common::Error masked(const common::Error& e) const { return common::Error(redactor.apply(e.headline())); }
  void drain_sink() { log += sink.take(); }
  executor::LineFn sink_lines() {
    return [this](std::string_view line) { sink.line(line); };
  }
  // A step that failed before its test command: the message, one more failure, the step's
  // (empty) report folder and its step record.
  void pre_step_failed(const fs::path& run_dir, std::size_t index, const auth::WorkflowStep& step,
                       const std::string& message) {
    log += message;
    runs::add_pre_step_failure(run_report);
    const std::string dir = report::step_dir_name(index, step.project);
    std::error_code ec;
    fs::create_directories(run_dir / "html-report" / dir, ec);
    steps.push_back({static_cast<std::uint32_t>(index + 1), step.project, false, dir});
    passed = false;
  }
};

}  // namespace

common::Result<RunResult> run_workflow_blocking(AppState& state, const std::optional<std::string>& env,
                                                const std::vector<auth::WorkflowStep>& workflow_steps,
                                                const std::optional<std::string>& workflow_id,
                                                const std::optional<std::string>& workflow_name,
                                                std::optional<std::uint32_t> retry_attempt) {
  const fs::path& project = state.project_dir;
  WorkflowRun run;

  if (auto missing = adapters::adapter_for_project(project)->dependency_error(project)) {
    return common::Error(*missing);
  }
  auto env_vars = runner::load_run_env_files(project, env, run.redactor);
  if (!env_vars.ok()) return run.masked(env_vars.error());
  runner::EnvVars base = std::move(env_vars).value();

  const auth::Velmora settings = auth::load_velmora(project);
  const auth::ProjectSettings& ps = settings.project_settings;
  const bool env_files_on = ps.env_files != "disabled";
  const std::string ombrix_env = runner::ombrix_env_value(env_files_on, env);

  std::vector<auth::StepEnvVar> workflow_vars;
  bool continue_after_failure = false;
  if (workflow_id) {
    for (const auto& w : settings.workflows) {
      if (w.id == *workflow_id) {
        workflow_vars = w.env_vars;
        continue_after_failure = !w.stop_on_failure;
        break;
      }
    }
  }

  std::vector<auth::SecretRead> reads;
  const auto secrets = auth::load_runner_config(state.state_root).secrets.value_or(auth::SecretsConfig{});
  std::optional<vault::SecretSource> source;
  if (ps.vault_enabled) {
    source = vault::source_from_settings(secrets, ps.vault_cache_ttl_secs.value_or(secrets.cache_ttl_secs_default));
  }
  const auto started = state.clock->wall();

  if (source && !ps.vault_base_path.empty()) {
    std::vector<std::string> values;
    auto notices = source->apply_base_path(ps.vault_base_path, [&](const std::string& name, const std::string& value) {
      base.insert_or_assign(name, value);
      values.push_back(value);
    });
    for (const auto& v : values) run.redactor.hide(v);
    if (!notices.ok()) {
      run.log += fmt::format("Vault base path failed: {}\n", notices.error().headline());
      return RunResult{run.redactor.apply(run.log), std::nullopt, false, true};
    }
    for (const auto& line : *notices) run.log += line + "\n";
  }

  auto allocated = state.storage->allocate_run_dir();
  if (!allocated.ok()) return run.masked(allocated.error());
  const std::string run_id = allocated->id;
  const fs::path run_dir = allocated->path;
  const fs::path report_dir = state.storage->report_dir();
  // A folder that still holds files after a failed run stays behind: it is sealed first.
  const auto discard = [&] {
    runner::seal_run_folder(run.redactor, run_dir);
    storage::discard_unstarted_run_dir(report_dir, run_dir);
  };
  // Held until the run returns: a server killed before that leaves the mark to the next
  // start, which removes the run's folder unless the run was recorded.
  const storage::ExecutingRun executing = storage::ExecutingRun::mark(
      report_dir, run_id, workflow_name ? "Run " + run_id + " of workflow \"" + *workflow_name + "\"" : "Run " + run_id,
      run_dir);

  const bool allure = runner::allure_enabled(project);
  if (allure) {
    std::error_code ec;
    fs::create_directories(run_dir / kAllureResults, ec);
  }
  const fs::path work = run_dir / "work";
  auto made = executor::for_run(project, work, [&](const std::string& line) { run.sink.line(line); });
  run.drain_sink();
  if (!made.ok()) {
    discard();
    return run.masked(made.error());
  }
  ExecutorHold exec(std::move(made).value());
  const std::optional<std::string> code_version = exec->code_version();

  for (std::size_t i = 0; i < workflow_steps.size(); ++i) {
    const auth::WorkflowStep& step = workflow_steps[i];
    const std::size_t n = i + 1;
    const auto step_config = non_empty(step.config);

    if (ps.pre_script_clear_cache && ps.runtime == "node") {
      const fs::path dir = work / fmt::format("clearcache-{}", n);
      if (auto st = make_folder(dir); !st.ok()) {
        discard();
        return run.masked(st.error());
      }
      auto cleared = runner::run_pre_script(project, dir, runner::kClearCacheLine, step_config, *exec,
                                            run.sink_lines(), runner::kClearCacheLabel);
      run.drain_sink();
      if (!cleared.ok()) {
        run.pre_step_failed(run_dir, i, step, fmt::format("Step {} clear-cache failed: {}\n", n, cleared.error().headline()));
        break;
      }
    }
    if (ps.pre_script_enabled && !ps.pre_script.empty() && ps.pre_script_when != "pull" &&
        !baked_into_image(*exec, ps.pre_script)) {
      const fs::path dir = work / fmt::format("prescript-{}", n);
      if (auto st = make_folder(dir); !st.ok()) {
        discard();
        return run.masked(st.error());
      }
      auto ran = runner::run_pre_script(project, dir, ps.pre_script, step_config, *exec, run.sink_lines(),
                                        runner::kPreScriptLabel);
      run.drain_sink();
      if (!ran.ok()) {
        run.pre_step_failed(run_dir, i, step, fmt::format("Step {} pre-script failed: {}\n", n, ran.error().headline()));
        break;
      }
    }

    runner::EnvVars vars = base;
    std::vector<std::string> notices;
    auto resolved = auth::resolve_env_vars(
        auth::merge_env_vars(workflow_vars, step.env_vars.value_or(std::vector<auth::StepEnvVar>{})),
        runs::failure_mode_of(secrets.failure_mode), base, notices, reads, source ? &*source : nullptr,
        ps.audit_secret_reads, *state.clock);
    for (const auto& line : notices) run.log += line + "\n";
    if (!resolved.ok()) {
      run.pre_step_failed(run_dir, i, step, fmt::format("Step {} env vars failed: {}\n", n, resolved.error().headline()));
      break;
    }
    for (const auto& value : resolved->secret_values) run.redactor.hide(value);
    for (auto& [key, value] : resolved->env) vars.insert_or_assign(key, value);
    if (allure) vars.insert_or_assign("ALLURE_RESULTS_DIR", (run_dir / kAllureResults).string());
    vars.insert_or_assign("OMBRIX_ENV", ombrix_env);

    const fs::path step_dir = work / fmt::format("step-{}", n);
    if (auto st = make_folder(step_dir); !st.ok()) {
      discard();
      return run.masked(st.error());
    }
    runner::RunConfig cfg;
    cfg.project_dir = project;
    cfg.out_dir = step_dir;
    if (step_config) cfg.config = fs::path(*step_config);
    if (!step.project.empty() && step.project != "__all__") cfg.projects = step.project;
    cfg.grep = step.grep;
    cfg.env = std::move(vars);
    auto captured = runner::run_tests_captured(cfg, *exec, run.redactor);
    if (!captured.ok()) {
      discard();
      return run.masked(captured.error());
    }
    run.rerunnable = run.rerunnable && captured->rerunnable;
    run.log += fmt::format("\u2500\u2500 Step {}: {} ({}) \u2500\u2500\n$ {}\n{}\n", n, step.project, step.config,
                           captured->command_line, captured->log);
    report::copy_step_report(step_dir, run_dir, i, step.project, captured->report);
    const bool step_passed = captured->report.stats.unexpected == 0;
    run.steps.push_back({static_cast<std::uint32_t>(n), step.project, step_passed,
                         report::step_dir_name(i, step.project)});
    runs::add_step_report(run.run_report, captured->report);
    if (!step_passed) {
      run.passed = false;
      if (!continue_after_failure) break;
    }
  }

  exec.dispose();
  if (allure && runner::build_allure_report(run_dir / kAllureResults, run_dir / "allure-report")) {
    run.log += kAllureGenerated;
  }
  // Every process of the run has ended and every report is in place: nothing the run
  // leaves in its folder may hold a secret in the clear or be readable by others.
  runner::seal_run_folder(run.redactor, run_dir);
  // No step, no verdict: a run that ran nothing has not passed, as its report says.
  if (workflow_steps.empty()) run.passed = false;
  // Moved, not copied: the run's report may be very large, and nothing reads it later.
  report::Report report = run.run_report ? std::move(*run.run_report) : runner::placeholder_report();

  if (runner::selected_no_tests(report, run.log)) {
    runner::append_no_tests_hint(run.log, project);
    storage::discard_unrecorded_run_dir(report_dir, run_dir);
    return RunResult{run.redactor.apply(run.log), std::nullopt, false, true};
  }

  report::SavedRun saved;
  saved.id = run_id;
  saved.timestamp = time_text::rfc3339_utc(started);
  saved.workflow = workflow_id;
  saved.workflow_name = workflow_name;
  if (retry_attempt && *retry_attempt > 0) saved.retry_attempt = retry_attempt;
  if (!workflow_id && !workflow_steps.empty()) {
    saved.config = workflow_steps.front().config;
    saved.project = workflow_steps.front().project;
  }
  saved.env = runner::recorded_env(project, env);
  saved.project_version = code_version;
  saved.report = std::move(report);

  if (auto stored = state.storage->persist_run(saved, run.steps); !stored.ok()) {
    discard();
    return runs::unrecorded(run.redactor, stored.error());
  }
  if (!reads.empty()) write_audit_file(run_dir, reads);
  runs::start_workflow_follow_ups({saved, run.steps, run_dir, project, state.state_root}, settings);
  return RunResult{run.redactor.apply(run.log), run_id, run.passed, run.rerunnable};
}

}  // namespace web
