// Reading the JSON report Playwright writes for one test step.
//
// The file is read once and then deleted, so a second read of the same path finds
// nothing. A report of the wrong shape is salvaged: its totals and its suites are read
// apart, so a report damaged in one suite keeps its totals and loses its tree, and one
// damaged in its totals keeps its tree with zero totals. Touches only the given path; any
// thread.
#pragma once

#include <filesystem>
#include <optional>

#include "report/report.h"

namespace runner {

// Nothing when the file does not exist, cannot be read, is not UTF-8 or is not JSON. A
// salvaged report is announced on standard error with the typed reader's error.
std::optional<report::Report> read_json_report(const std::filesystem::path& path);

}  // namespace runner
