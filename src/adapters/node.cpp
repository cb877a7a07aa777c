#include "adapters/node.h"

#include "common/file_io.h"
#include "config/velmora_file.h"
#include "runner/config_discovery.h"
#include "runner/json_report.h"
#include "runner/streaming.h"

namespace adapters {

using executor::TaskSpec;
using executor::text;
namespace {

namespace fs = std::filesystem;

bool uses_bun(const fs::path& project) {
  return config::load_velmora(project).project_settings.package_manager == "bun";
}

}  // namespace

std::vector<std::string> NodeAdapter::list_configs(const fs::path& project) const {
  return runner::list_playwright_configs(project);
}

std::vector<std::string> NodeAdapter::list_projects(const fs::path& project, std::string_view config) const {
  return runner::list_projects_from_config(project, config);
}

std::pair<TaskSpec, fs::path> NodeAdapter::build_command(const runner::RunConfig& config) const {
  return runner::build_test_command(config);
}

std::optional<report::Report> NodeAdapter::parse_report(const fs::path& path) const {
  return runner::read_json_report(path);
}

std::optional<std::string> NodeAdapter::dependency_error(const fs::path& project) const {
  if (!common::exists(project / "package.json")) {
    return "No package.json in '" + text(project) + "'. Create one with @playwright/test as a dependency.";
  }
  if (!common::exists(project / "node_modules" / "@playwright" / "test")) {
    return "@playwright/test is not installed. Install the dependencies from Settings \u2192 System \u2192 "
           "\"Install dependencies (" +
           dependency_install_label(project) + ")\".";
  }
  return std::nullopt;
}

common::Status NodeAdapter::install_dependencies(const fs::path& project, const executor::LineFn& on_line) const {
  const bool bun = uses_bun(project);
  std::vector<std::string> args;
  std::string first;
  if (bun) {
    if (!common::exists(project / "bun.lock") && !common::exists(project / "bun.lockb")) {
      args = {"install"};
      first = "No bun.lock - falling back to bun install (--frozen-lockfile requires a lockfile).\n";
    } else {
      args = {"install", "--frozen-lockfile"};
      first = "Running bun install --frozen-lockfile...\n";
    }
  } else if (!common::exists(project / "package-lock.json")) {
    args = {"install"};
    first = "No package-lock.json - falling back to npm install (npm ci requires a lockfile).\n";
  } else {
    args = {"ci"};
    first = "Running npm ci...\n";
  }
  on_line(first);
  return runner::run_streaming(bun ? "bun" : "npm", args, project, on_line);
}

std::string NodeAdapter::dependency_install_label(const fs::path& project) const {
  return uses_bun(project) ? "bun install" : "npm ci";
}

common::Status NodeAdapter::install_browsers(const fs::path& project, const executor::LineFn& on_line) const {
  return runner::install_browsers(project, on_line);
}

}  // namespace adapters
