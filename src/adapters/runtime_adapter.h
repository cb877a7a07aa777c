// RuntimeAdapter: everything that differs between a project whose tests run on Node
// (Playwright's own runner) and one whose tests run on Python (pytest with the Playwright
// plug-in): its config files, its selectable projects or browsers, the test command of a
// step and the report it writes, the dependency check, and the installers.
//
// `NodeAdapter` (adapters/node.h) and `adapters::PythonAdapter`
// (adapters/python.h) implement it; `adapters::adapter_for_project` (adapters/adapters.h)
// hands out the one a project's settings choose. Implementations hold no state, so one
// object may serve any number of threads at once. Operations that run installers block
// until they end; their line callback may be called from two threads at once.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/settings_words.h"
#include "executor/executor.h"
#include "executor/task_spec.h"
#include "report/report.h"
#include "runner/test_command.h"

namespace adapters {

using executor::TaskSpec;

class RuntimeAdapter {
 public:
  virtual ~RuntimeAdapter() = default;

  // kNode or kPython (never kOther).
  virtual config::Runtime runtime() const = 0;
  // The config file names present in the project folder.
  virtual std::vector<std::string> list_configs(const std::filesystem::path& project) const = 0;
  // The project (or browser) names a step may select with that config.
  virtual std::vector<std::string> list_projects(const std::filesystem::path& project,
                                                 std::string_view config) const = 0;
  // The step's test command and the path of the report file it writes.
  virtual std::pair<TaskSpec, std::filesystem::path> build_command(const runner::RunConfig& config) const = 0;
  // The report the command wrote, read once (the file is consumed); nothing when there is
  // no usable report.
  virtual std::optional<report::Report> parse_report(const std::filesystem::path& path) const = 0;
  // Why the project's tests cannot run yet, as a message for the user; nothing when they can.
  virtual std::optional<std::string> dependency_error(const std::filesystem::path& project) const = 0;
  virtual common::Status install_dependencies(const std::filesystem::path& project,
                                              const executor::LineFn& on_line) const = 0;
  // The name of that install, as the settings page shows it ("npm ci", "pip install").
  virtual std::string dependency_install_label(const std::filesystem::path& project) const = 0;
  virtual common::Status install_browsers(const std::filesystem::path& project,
                                          const executor::LineFn& on_line) const = 0;
};

}  // namespace adapters
