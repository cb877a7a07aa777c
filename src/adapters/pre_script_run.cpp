/*
 * Resolves the line, runs the program through the executor and turns each way of failing into a
 * message. The three outcomes stay apart: refused before a start, not run by the executor, and
 * ended without success.
 */
#include "adapters/pre_script_run.h"

#include "adapters/pre_script.h"
#include "common/ascii.h"
#include "config/settings.h"
#include "config/velmora_file.h"

namespace adapters {

common::Status run_pre_script(const std::filesystem::path& project, const std::filesystem::path& step_dir,
                              std::string_view script, const std::optional<std::string>& config,
                              const executor::RunExecutor& executor, const executor::LineFn& on_line,
                              std::string_view label) {
  // Read at each run, so a changed runtime setting applies to the next one.
  const config::Runtime runtime = config::settings().load_velmora(project).project_settings.runtime.value();
  auto resolved = adapters::resolve(project, runtime, script, config);
  // Returns before the executor is touched, so a refused line starts nothing.
  if (!resolved.ok()) return common::Error(std::string(label) + " blocked: " + resolved.error());

  executor::TaskSpec spec(resolved->program, project);
  spec.add_args(resolved->args);
  auto outcome = executor.run_step(spec, step_dir, on_line);
  if (!outcome.ok()) {
    return std::move(outcome).error().with_context("Failed to run " + common::to_lower(label) + " '" +
                                                   executor::text(resolved->program) + "'");
  }
  if (outcome->success) return common::ok_status();
  // Without an exit code the message reads "failed with exit code a signal".
  return common::Error(std::string(label) + " failed with exit code " +
                       (outcome->code ? std::to_string(*outcome->code) : std::string("a signal")));
}

}  // namespace adapters
