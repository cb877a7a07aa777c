// NodeAdapter: the runtime adapter of Playwright projects run by Node. Stateless; reads
// the project's package-manager setting afresh on each call that needs it; any thread.
#pragma once

#include "adapters/runtime_adapter.h"

namespace adapters {

using executor::TaskSpec;

class NodeAdapter final : public RuntimeAdapter {
 public:
  config::Runtime runtime() const override { return config::Runtime::kNode; }
  // runner::list_playwright_configs and runner::list_projects_from_config.
  std::vector<std::string> list_configs(const std::filesystem::path& project) const override;
  std::vector<std::string> list_projects(const std::filesystem::path& project, std::string_view config) const override;
  // runner::build_test_command and runner::read_json_report.
  std::pair<TaskSpec, std::filesystem::path> build_command(const runner::RunConfig& config) const override;
  std::optional<report::Report> parse_report(const std::filesystem::path& path) const override;
  // No package.json, or no node_modules/@playwright/test: the message that says what to do.
  std::optional<std::string> dependency_error(const std::filesystem::path& project) const override;
  // `bun install --frozen-lockfile` or `npm ci`, each falling back to a plain install
  // (with a notice as the first line) when its lockfile is missing.
  common::Status install_dependencies(const std::filesystem::path& project,
                                      const executor::LineFn& on_line) const override;
  // "bun install" or "npm ci".
  std::string dependency_install_label(const std::filesystem::path& project) const override;
  // runner::install_browsers.
  common::Status install_browsers(const std::filesystem::path& project, const executor::LineFn& on_line) const override;
};

}  // namespace adapters
