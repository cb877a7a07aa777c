// One workflow step's tests, run and turned into what the run pipeline stores: the report
// tree, the step's log with at most one explanation appended, the printable command line,
// and whether a rerun could change the result.
//
// The project's runtime adapter builds the command and reads the report; the run's
// executor runs it (locally or in the run's container). A step whose process fails is no
// error here: its report says what happened, or, when it left none, a placeholder report
// that counts one failed test. Only a process that cannot be started or waited for is an
// error. The log, the command line and the texts of the report tree pass through the run's
// Redactor before they are returned, so no caller ever holds a registered secret in them.
//
// Blocks the calling thread (the run's thread, on the blocking pool) until the process
// has ended.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"
#include "executor/run_executor.h"
#include "report/report.h"
#include "runner/test_command.h"
#include "secrets/redact.h"

namespace adapters {

using runner::RunConfig;

struct CapturedStep {
  report::Report report;
  std::string log;           // the output, trimmed, followed by at most one hint
  std::string command_line;  // format_command of the step's process
  // False exactly when rerunning cannot change the result: the process exited with code 0
  // and left no report.
  bool rerunnable = true;
};

// No suites; totals with an empty start time, duration 0 and one unexpected test.
report::Report placeholder_report();

common::Result<CapturedStep> run_tests_captured(const RunConfig& config, const executor::RunExecutor& executor,
                                                const secrets::Redactor& redactor);

// True when the report's four counts sum to 0, or when it has the placeholder's shape and
// the log, lower-cased, contains "no tests found".
bool selected_no_tests(const report::Report& report, std::string_view log);

}  // namespace adapters
