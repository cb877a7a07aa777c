/*
 * Runs one test step with its output captured and turns it into a report, a log and a rerunnable
 * flag. The report is read once the command has ended, and a placeholder stands in when there is
 * none. Command line, report and log pass through the redactor before they are stored or examined
 * for hints.
 */
#include "adapters/test_step.h"

#include "adapters/adapters.h"
#include "common/ascii.h"
#include "common/unicode_space.h"
#include "executor/capture.h"
#include "runner/failure_hints.h"
#include "runner/run_redaction.h"

namespace adapters {

using runner::append_no_tests_hint;
using runner::format_command;
using runner::missing_report_hint_for;
using runner::redact_report;
using runner::RunConfig;
namespace {

bool has_placeholder_shape(const report::Report& report) {
  const auto& s = report.stats;
  return report.suites.empty() && s.unexpected == 1 && s.expected == 0 && s.flaky == 0 && s.skipped == 0;
}

}  // namespace

report::Report placeholder_report() {
  report::Report r;
  r.stats.unexpected = 1;
  return r;
}

// Zero counts mean that nothing ran. The placeholder counts 1 unexpected test, so its sum is 1 and
// the log must settle it; lower-casing lets "No tests found" match.
bool selected_no_tests(const report::Report& report, std::string_view log) {
  const auto& s = report.stats;
  if (std::uint64_t{s.expected} + s.unexpected + s.flaky + s.skipped == 0) return true;
  return has_placeholder_shape(report) && common::to_lower(log).find("no tests found") != std::string::npos;
}

common::Result<CapturedStep> run_tests_captured(const RunConfig& config, const executor::RunExecutor& executor,
                                                const secrets::Redactor& redactor) {
  const auto adapter = adapters::adapter_for_project(config.project_dir);
  auto [spec, report_path] = adapter->build_command(config);
  CapturedStep step;
  step.command_line = redactor.apply(format_command(spec));

  auto run = executor::run_step_capturing(executor, spec, config.out_dir);
  if (!run.ok()) {
    return std::move(run).error().with_context("Failed to execute the " + config::runtime_name(adapter->runtime()) +
                                               " test command");
  }

  auto parsed = adapter->parse_report(report_path);
  const bool found = parsed.has_value();
  step.report = found ? std::move(*parsed) : placeholder_report();
  redact_report(redactor, step.report);
  step.log = redactor.apply(common::unicode::trim(run->output));

  // This needs the report and log set above. The no-tests hint takes precedence, so a step gets at
  // most one of the two hints.
  if (selected_no_tests(step.report, step.log)) {
    append_no_tests_hint(step.log, config.project_dir);
  } else if (!found) {
    if (auto hint = missing_report_hint_for(config, adapter->runtime(), run->outcome.code)) step.log += *hint;
  }
  // False only when there is no report and the exit code is 0.
  step.rerunnable = found || run->outcome.code != 0;
  return step;
}

}  // namespace adapters
