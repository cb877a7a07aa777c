/*
 * Builds the path of a step's results file, joining the folder name to the report folder only
 * after checking it.
 */
#include "report_files/step_folder.h"

namespace report_files {

bool is_plain_segment(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length 3 is needed because the set contains a NUL, where a plain literal would end.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::optional<std::filesystem::path> step_results_file(const std::optional<std::filesystem::path>& html_report,
                                                       std::string_view dir) {
  if (!html_report || !is_plain_segment(dir)) return std::nullopt;
  return *html_report / std::filesystem::path(std::string(dir)) / "results.json";
}

}  // namespace report_files
