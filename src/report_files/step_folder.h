// Where a step's results file lies: "results.json" in the step's folder of the run's HTML
// report folder. A stored step folder name is used only when it is one plain path segment
// (not empty, ".", "..", and free of "/", "\" and NUL), so a damaged step list cannot point
// a route at a file outside the report.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace report_files {

bool is_plain_segment(std::string_view name);

// None when there is no HTML report folder or the folder name is not a plain segment.
std::optional<std::filesystem::path> step_results_file(const std::optional<std::filesystem::path>& html_report,
                                                       std::string_view dir);

}  // namespace report_files
