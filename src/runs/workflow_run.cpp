#include "runs/workflow_run.h"

#include <fmt/format.h>

#include <system_error>

#include "adapters/pre_script.h"
#include "adapters/pre_script_run.h"
#include "adapters/test_step.h"
#include "common/console.h"
#include "common/file_io.h"
#include "common/json_write.h"
#include "common/time_text.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/app_state.h"
#include "report/step_report.h"
#include "runner/allure.h"
#include "runner/env_files.h"
#include "runner/failure_hints.h"
#include "runs/follow_ups.h"
#include "secrets/redact.h"
#include "secrets/secret_source.h"
#include "secrets/step_env.h"
#include "storage/interrupted_runs.h"
#include "storage/run_folders.h"

namespace runs {

void add_step_report(std::optional<report::Report>& run_report, report::Report step) {
  if (!run_report) {
    run_report = std::move(step);
    return;
  }
  auto& s = run_report->stats;
  s.expected += step.stats.expected;
  s.unexpected += step.stats.unexpected;
  s.flaky += step.stats.flaky;
  s.skipped += step.stats.skipped;
  s.duration += step.stats.duration;
  // The step's suites are rehomed into the run's memory as they are placed.
  run_report->suites.insert(run_report->suites.end(), std::make_move_iterator(step.suites.begin()),
                            std::make_move_iterator(step.suites.end()));
}

void add_pre_step_failure(std::optional<report::Report>& run_report) {
  if (!run_report) {
    run_report = adapters::placeholder_report();
    return;
  }
  run_report->stats.unexpected += 1;
}

common::Error unrecorded(const secrets::Redactor& redactor, const common::Error& error) {
  return common::Error(redactor.apply(error.to_string()));
}

common::Error failed_run(const secrets::Redactor& redactor, const common::Error& error, std::string_view setup_lines) {
  std::string details(setup_lines);
  for (const auto& cause : error.causes()) {
    if (!details.empty() && details.back() != '\n') details += '\n';
    details += cause;
  }
  std::string headline = redactor.apply(error.headline());
  if (details.find_first_not_of(" \t\r\n") == std::string::npos) return common::Error(std::move(headline));
  return common::Error(redactor.apply(details)).with_context(std::move(headline));
}

std::string failure_mode_of(std::string_view configured) {
  if (configured == "fallback" || configured == "cache") return std::string(configured);
  return "fail";
}

}  // namespace runs

namespace runs {

using dashboard::AppState;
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
  const auto words = adapters::tokenize(script);
  return words && *words == *baked;
}

void write_audit_file(const fs::path& run_dir, const std::vector<secrets::SecretRead>& reads) {
  std::string text;
  try {
    common::Json list = common::Json::array();
    for (const auto& r : reads) list.push_back(to_json(r));
    text = common::pretty(list);
  } catch (const std::exception& e) {
    common::err_line(std::string("  [secrets] could not serialise the audit trail: ") + e.what());
    return;
  }
  common::WriteOptions options;
  options.mode = 0600;
  if (auto written = common::write_file(run_dir / "secret-reads.json", text, options); !written.ok()) {
    common::err_line("  [secrets] could not write the audit trail: " + written.error().to_string());
  }
}

// What a step's loop turn decided.
enum class StepEnd { kNext, kStop };

// One workflow run from beginning to end: prepare (dependencies, env files, settings,
// secrets), then each step through the run's executor, then record. Any error after the
// run folder exists leaves through its `storage::RunFolder`, which gives the folder up.
class WorkflowRun {
 public:
  WorkflowRun(AppState& state, const std::optional<std::string>& env, const std::vector<config::WorkflowStep>& steps,
              const std::optional<std::string>& workflow_id, const std::optional<std::string>& workflow_name,
              std::optional<std::uint32_t> retry_attempt, storage::ExecutingRun* started)
      : state_(state),
        project_(state.project_dir),
        env_(env),
        workflow_steps_(steps),
        workflow_id_(workflow_id),
        workflow_name_(workflow_name),
        retry_attempt_(retry_attempt),
        start_mark_(started) {}

  common::Result<RunResult> run() {
    if (auto prepared = prepare(); !prepared.ok()) return masked(prepared.error());
    if (!vault_notice_.empty()) {
      log_ += vault_notice_;
      return RunResult{redactor_.apply(log_), std::nullopt, false, true};
    }
    auto allocated = state_.storage->allocate_run_dir();
    if (!allocated.ok()) return masked(allocated.error());
    storage::RunFolder folder = std::move(allocated).value();
    run_id_ = folder.id();
    folder.mask_with(redactor_);
    // Held until the run returns (and after its folder was given up): a server killed
    // before that leaves the mark to the next start, which removes the run's folder unless
    // the run was recorded.
    const bool marked = folder.mark_executing(
        workflow_name_ ? "Run " + run_id_ + " of workflow \"" + *workflow_name_ + "\"" : "Run " + run_id_);
    if (start_mark_ && marked) start_mark_->clear();
    if (auto ran = run_steps(folder); !ran.ok()) return masked(ran.error());
    return record(folder);
  }

 private:
  // The error as the run body shows it: its headline, and beneath it the set-up lines and
  // the causes, masked.
  common::Error masked(const common::Error& e) const { return runs::failed_run(redactor_, e, setup_lines_); }
  void drain_sink() { log_ += sink_.take(); }
  executor::LineFn sink_lines() {
    return [this](std::string_view line) { sink_.line(line); };
  }

  // Everything before the run folder: nothing to undo when it fails. A failing Vault base
  // path is no error but ends the run unrecorded with its notice (vault_notice_).
  common::Status prepare() {
    if (auto missing = state_.run_tools.adapter_for(project_)->dependency_error(project_)) {
      return common::Error(*missing);
    }
    auto env_vars = runner::load_run_env_files(project_, env_, redactor_);
    if (!env_vars.ok()) return env_vars.error();
    base_ = std::move(env_vars).value();

    settings_ = state_.settings->load_velmora(project_);
    const config::ProjectSettings& ps = settings_.project_settings;
    ombrix_env_ = runner::ombrix_env_value(ps.env_files_enabled(), env_);
    if (workflow_id_) {
      for (const auto& w : settings_.workflows) {
        if (w.id == *workflow_id_) {
          workflow_vars_ = w.env_vars;
          continue_after_failure_ = !w.stop_on_failure;
          break;
        }
      }
    }
    secrets_ = state_.settings->load_runner_config(state_.state_root).secrets.value_or(config::SecretsConfig{});
    if (ps.vault_enabled) {
      source_ = secrets::source_from_settings(*state_.keys, secrets_,
                                              ps.vault_cache_ttl_secs.value_or(secrets_.cache_ttl_secs_default),
                                              *state_.vault_reads);
    }
    started_ = state_.clock->wall();
    if (source_ && !ps.vault_base_path.empty()) {
      std::vector<std::string> values;
      auto notices =
          source_->apply_base_path(ps.vault_base_path, [&](const std::string& name, const std::string& value) {
            base_.insert_or_assign(name, value);
            values.push_back(value);
          });
      for (const auto& v : values) redactor_.hide(v);
      if (!notices.ok()) {
        vault_notice_ = fmt::format("Vault base path failed: {}\n", notices.error().headline());
        return common::ok_status();
      }
      for (const auto& line : *notices) log_ += line + "\n";
    }
    return common::ok_status();
  }

  // The executor and every step; the steps' outcomes are in steps_, run_report_ and passed_.
  common::Status run_steps(const storage::RunFolder& folder) {
    const fs::path& run_dir = folder.path();
    allure_ = runner::allure_enabled(project_);
    if (allure_) {
      std::error_code ec;
      fs::create_directories(run_dir / kAllureResults, ec);
    }
    const fs::path work = run_dir / "work";
    auto made = state_.run_tools.executor_for(project_, work, [&](const std::string& line) { sink_.line(line); });
    setup_lines_ = sink_.take();
    log_ += setup_lines_;
    if (!made.ok()) return made.error();
    ExecutorHold exec(std::move(made).value());
    code_version_ = exec->code_version();
    if (!code_version_ && state_.run_tools.code_version_for) {
      code_version_ = state_.run_tools.code_version_for(project_, state_.storage->report_dir());
    }
    for (std::size_t i = 0; i < workflow_steps_.size(); ++i) {
      auto end = run_step(run_dir, work, i, *exec);
      if (!end.ok()) return end.error();
      if (*end == StepEnd::kStop) break;
    }
    exec.dispose();
    if (allure_ && runner::build_allure_report(run_dir / kAllureResults, run_dir / "allure-report")) {
      log_ += kAllureGenerated;
    }
    // Every process of the run has ended and every report is in place: nothing the run
    // leaves in its folder may hold a secret in the clear or be readable by others.
    for (const auto& line : folder.seal()) log_ += line + "\n";
    return common::ok_status();
  }

  // A pre-run command of step `n` (the cache clearing or the pre-run script) in its own
  // folder; false when it failed, after recording the step as failed.
  common::Result<bool> pre_command(const fs::path& run_dir, const fs::path& work, std::size_t i,
                                   std::string_view folder, std::string_view line, std::string_view label,
                                   std::string_view what, const executor::RunExecutor& exec) {
    const config::WorkflowStep& step = workflow_steps_[i];
    const fs::path dir = work / fmt::format("{}-{}", folder, i + 1);
    if (auto st = make_folder(dir); !st.ok()) return st.error();
    auto ran = adapters::run_pre_script(project_, dir, line, non_empty(step.config), exec, sink_lines(), label);
    drain_sink();
    if (ran.ok()) return true;
    pre_step_failed(run_dir, i, fmt::format("Step {} {} failed: {}\n", i + 1, what, ran.error().headline()));
    return false;
  }

  common::Result<StepEnd> run_step(const fs::path& run_dir, const fs::path& work, std::size_t i,
                                   const executor::RunExecutor& exec) {
    const config::ProjectSettings& ps = settings_.project_settings;
    const config::WorkflowStep& step = workflow_steps_[i];
    const std::size_t n = i + 1;
    const auto step_config = non_empty(step.config);

    if (ps.pre_script_clear_cache && ps.runtime == config::Runtime::kNode) {
      auto cleared = pre_command(run_dir, work, i, "clearcache", adapters::kClearCacheLine, adapters::kClearCacheLabel,
                                 "clear-cache", exec);
      if (!cleared.ok()) return cleared.error();
      if (!*cleared) return StepEnd::kStop;
    }
    if (ps.pre_script_enabled && !ps.pre_script.empty() && ps.pre_script_timing() != config::PreScriptWhen::kPull &&
        !baked_into_image(exec, ps.pre_script)) {
      auto ran =
          pre_command(run_dir, work, i, "prescript", ps.pre_script, adapters::kPreScriptLabel, "pre-script", exec);
      if (!ran.ok()) return ran.error();
      if (!*ran) return StepEnd::kStop;
    }

    runner::EnvVars vars = base_;
    std::vector<std::string> notices;
    auto resolved = secrets::resolve_env_vars(
        *state_.keys,
        secrets::merge_env_vars(workflow_vars_, step.env_vars.value_or(std::vector<config::StepEnvVar>{})),
        runs::failure_mode_of(secrets_.failure_mode), base_, notices, reads_, source_ ? &*source_ : nullptr,
        ps.audit_secret_reads, *state_.clock);
    for (const auto& line : notices) log_ += line + "\n";
    if (!resolved.ok()) {
      pre_step_failed(run_dir, i, fmt::format("Step {} env vars failed: {}\n", n, resolved.error().headline()));
      return StepEnd::kStop;
    }
    for (const auto& value : resolved->secret_values) redactor_.hide(value);
    for (auto& [key, value] : resolved->env) vars.insert_or_assign(key, value);
    if (allure_) vars.insert_or_assign("ALLURE_RESULTS_DIR", (run_dir / kAllureResults).string());
    vars.insert_or_assign("OMBRIX_ENV", ombrix_env_);

    const fs::path step_dir = work / fmt::format("step-{}", n);
    if (auto st = make_folder(step_dir); !st.ok()) return st.error();
    runner::RunConfig cfg;
    cfg.project_dir = project_;
    cfg.out_dir = step_dir;
    if (step_config) cfg.config = fs::path(*step_config);
    if (!step.project.empty() && step.project != "__all__") cfg.projects = step.project;
    cfg.grep = step.grep;
    cfg.env = std::move(vars);
    auto captured = adapters::run_tests_captured(cfg, exec, redactor_);
    if (!captured.ok()) return captured.error();
    rerunnable_ = rerunnable_ && captured->rerunnable;
    log_ += fmt::format("\u2500\u2500 Step {}: {} ({}) \u2500\u2500\n$ {}\n{}\n", n, step.project, step.config,
                        captured->command_line, captured->log);
    report::copy_step_report(step_dir, run_dir, i, step.project, captured->report);
    const bool step_passed = captured->report.stats.unexpected == 0;
    steps_.push_back(
        {static_cast<std::uint32_t>(n), step.project, step_passed, report::step_dir_name(i, step.project)});
    runs::add_step_report(run_report_, std::move(captured->report));
    if (step_passed) return StepEnd::kNext;
    passed_ = false;
    return continue_after_failure_ ? StepEnd::kNext : StepEnd::kStop;
  }

  // A step that failed before its test command: the message, one more failure, the step's
  // (empty) report folder and its step record.
  void pre_step_failed(const fs::path& run_dir, std::size_t index, const std::string& message) {
    const config::WorkflowStep& step = workflow_steps_[index];
    log_ += message;
    runs::add_pre_step_failure(run_report_);
    const std::string dir = report::step_dir_name(index, step.project);
    std::error_code ec;
    fs::create_directories(run_dir / "html-report" / dir, ec);
    steps_.push_back({static_cast<std::uint32_t>(index + 1), step.project, false, dir});
    passed_ = false;
  }

  // The run's record, its audit trail and its follow-ups; a run that selected no tests is
  // explained and its folder removed instead.
  common::Result<RunResult> record(storage::RunFolder& folder) {
    const fs::path& run_dir = folder.path();
    // No step, no verdict: a run that ran nothing has not passed, as its report says.
    if (workflow_steps_.empty()) passed_ = false;
    // Moved, not copied: the run's report may be very large, and nothing reads it later.
    report::Report report = run_report_ ? std::move(*run_report_) : adapters::placeholder_report();
    if (adapters::selected_no_tests(report, log_)) {
      runner::append_no_tests_hint(log_, project_);
      folder.discard();
      return RunResult{redactor_.apply(log_), std::nullopt, false, true};
    }

    report::SavedRun saved;
    saved.id = run_id_;
    saved.timestamp = common::time_text::rfc3339_utc(started_);
    saved.workflow = workflow_id_;
    saved.workflow_name = workflow_name_;
    if (retry_attempt_ && *retry_attempt_ > 0) saved.retry_attempt = retry_attempt_;
    if (!workflow_id_ && !workflow_steps_.empty()) {
      saved.config = workflow_steps_.front().config;
      saved.project = workflow_steps_.front().project;
    }
    saved.env = runner::recorded_env(project_, env_);
    saved.project_version = code_version_;
    saved.report = std::move(report);

    if (auto stored = state_.storage->persist_run(saved, steps_); !stored.ok()) {
      return runs::unrecorded(redactor_, stored.error());
    }
    folder.keep();
    if (!reads_.empty()) write_audit_file(run_dir, reads_);
    // Moved: nothing reads the record after this, and a large one is not copied.
    runs::start_workflow_follow_ups(
        {std::move(saved), steps_, run_dir, project_, state_.state_root, state_.keys, state_.settings}, settings_);
    return RunResult{redactor_.apply(log_), run_id_, passed_, rerunnable_};
  }

  AppState& state_;
  const fs::path& project_;
  const std::optional<std::string>& env_;
  const std::vector<config::WorkflowStep>& workflow_steps_;
  const std::optional<std::string>& workflow_id_;
  const std::optional<std::string>& workflow_name_;
  std::optional<std::uint32_t> retry_attempt_;
  storage::ExecutingRun* start_mark_;  // the starter's mark, or null

  secrets::Redactor redactor_;
  std::string log_;
  LogSink sink_;
  std::string setup_lines_;  // what the executor printed while it was made
  runner::EnvVars base_;
  config::Velmora settings_;
  std::string ombrix_env_;
  std::vector<config::StepEnvVar> workflow_vars_;
  bool continue_after_failure_ = false;
  config::SecretsConfig secrets_;
  std::optional<secrets::SecretSource> source_;
  std::vector<secrets::SecretRead> reads_;
  std::string vault_notice_;
  common::time_text::TimePoint started_{};
  std::string run_id_;
  bool allure_ = false;
  std::optional<std::string> code_version_;
  std::optional<report::Report> run_report_;
  std::vector<storage::StepInfo> steps_;
  bool passed_ = true;
  bool rerunnable_ = true;
};

}  // namespace

common::Result<RunResult> run_workflow_blocking(AppState& state, const std::optional<std::string>& env,
                                                const std::vector<config::WorkflowStep>& workflow_steps,
                                                const std::optional<std::string>& workflow_id,
                                                const std::optional<std::string>& workflow_name,
                                                std::optional<std::uint32_t> retry_attempt,
                                                storage::ExecutingRun* started) {
  return WorkflowRun(state, env, workflow_steps, workflow_id, workflow_name, retry_attempt, started).run();
}

}  // namespace runs
