// The two run functions of the run pipeline: a workflow run of ordered steps, and an
// ad-hoc run of one test config. Each is one run from beginning to end: it checks the
// project, prepares variables and secrets, runs the tests through the run's executor,
// records the run in the dashboard's storage and starts its follow-ups. Both block for
// the length of the run and are called on the blocking pool by the run bodies, which hold
// the run's slot; neither takes a lock of the AppState.
//
// Every text the run shows (its log, and through the caller the error text) and everything
// it stores (the report tree of its record, and every file of its run folder, sealed 0700
// and 0600 once its processes have ended) is masked by the run's Redactor, which holds
// every secret value the run met, env-file values included; what the seal had to remove
// from the folder's archives to stay within its budget is named in the run's log. Errors
// are returned for the caller to show by their headline; a run that could not be recorded
// carries the storage's whole error in it ("Failed to save run.json: …"), so that the run
// state says why.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "config/workflow.h"
#include "dashboard/app_state.h"
#include "runs/run_result.h"
#include "secrets/redact.h"
#include "storage/interrupted_runs.h"

namespace runs {

using dashboard::AppState;

// `env`: none, "" and ".env_blank" select no named env file. `workflow_id` supplies the
// workflow's variables, its stop_on_failure and its Xray settings; `workflow_name` and
// `retry_attempt` are only recorded (an attempt of 0 is not). `started`, when given, is
// the mark its starter took for the run; it is cleared once the run holds the mark of its
// own run folder, so that a killed server names the run once.
common::Result<RunResult> run_workflow_blocking(AppState& state, const std::optional<std::string>& env,
                                                const std::vector<config::WorkflowStep>& steps,
                                                const std::optional<std::string>& workflow_id,
                                                const std::optional<std::string>& workflow_name,
                                                std::optional<std::uint32_t> retry_attempt,
                                                storage::ExecutingRun* started = nullptr);

// One test command of `config` in a temporary workspace, filtered by `project` when given;
// recorded with persist_cli_run. `started` as for run_workflow_blocking (its workspace's
// mark takes over).
common::Result<RunResult> run_test_blocking(AppState& state, const std::optional<std::string>& env,
                                            const std::optional<std::string>& config,
                                            const std::optional<std::string>& project,
                                            storage::ExecutingRun* started = nullptr);

}  // namespace runs

namespace runs {

// The run report after one more step: the first step's report as it is; later ones add
// their four counts and duration and append their suites (the start time stays).
void add_step_report(std::optional<report::Report>& run_report, report::Report step);

// One more failure, for a step that failed before its test command ran.
void add_pre_step_failure(std::optional<report::Report>& run_report);

// The error of a run whose record could not be stored: the storage's error with its
// causes as one headline, masked.
common::Error unrecorded(const secrets::Redactor& redactor, const common::Error& error);

// The error of a run that ended before it was recorded, as the run body shows it: the
// headline masked (the run state's text), and beneath it, masked, as one cause of lines:
// what the run's executor printed while it was set up (`setup_lines`), then the error's
// causes (the refusal or docker's words among them). No cause when both are empty.
common::Error failed_run(const secrets::Redactor& redactor, const common::Error& error, std::string_view setup_lines);

// The failure mode of the instance's secrets settings: "fallback" and "cache" exactly,
// anything else "fail".
std::string failure_mode_of(std::string_view configured);

}  // namespace runs
