/*
 * Resolves a pre-script to a program and arguments for the project's runtime, runs it as a step of
 * the given executor while passing its lines on, and reports a refusal, a failed run or an
 * unsuccessful exit as an error carrying the label.
 */
#include "executor/adapters/pre_script_run.h"

#include "common/ascii.h"
#include "config/velmora_file.h"
#include "executor/adapters/pre_script.h"

namespace runner {

common::Status run_pre_script(const std::filesystem::path& project, const std::filesystem::path& step_dir,
                              std::string_view script, const std::optional<std::string>& config,
                              const executor::RunExecutor& executor, const executor::LineFn& on_line,
                              std::string_view label) {
  const std::string runtime = auth::load_velmora(project).project_settings.runtime;
  auto resolved = pre_script::resolve(project, runtime, script, config);
  // A script that cannot be resolved ends here, before the executor is asked to run anything.
  if (!resolved.ok()) return common::Error(std::string(label) + " blocked: " + resolved.error());

  adapters::TaskSpec spec(resolved->program, project);
  spec.add_args(resolved->args);
  auto outcome = executor.run_step(spec, step_dir, on_line);
  if (!outcome.ok()) {
    return std::move(outcome).error().with_context("Failed to run " + ascii::to_lower(label) + " '" +
                                                   adapters::text(resolved->program) + "'");
  }
  if (outcome->success) return common::ok_status();
  // With the label "Setup" and code 2 the text is "Setup failed with exit code 2"; without a code,
  // "a signal" takes the number's place.
  return common::Error(std::string(label) + " failed with exit code " +
                       (outcome->code ? std::to_string(*outcome->code) : std::string("a signal")));
}

}  // namespace runner
