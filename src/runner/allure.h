// The Allure report of a run: whether a project gets one, and its build from the Allure
// results of the run's steps with the Allure command line (which needs a Java runtime).
// Both block their caller (the run's thread); neither ever fails its caller.
#pragma once

#include <filesystem>

namespace runner {

// The project's `report_type` is exactly "allure" and the machine has Java and the
// Allure command line (executor::allure_missing is empty).
bool allure_enabled(const std::filesystem::path& project);

// Runs `allure generate <results> --clean -o <report>` with the server's own standard
// output and standard error, after removing the report folder. False without running
// anything when the results folder is missing, unreadable or empty; false with a
// "  [allure] " line on standard error when allure cannot be started or fails; otherwise
// whether the report folder then holds index.html.
bool build_allure_report(const std::filesystem::path& results, const std::filesystem::path& report);

}  // namespace runner
