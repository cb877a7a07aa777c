/*
 * Serves Playwright projects on Node. Listing, command building, report reading and browser
 * installs go straight to the runner functions; the dependency checks and the choice between npm
 * and bun are made here. dependency_error goes from cheap to costly: two file lookups, then a
 * start of `node --version`. The package manager setting decides both the install command and the
 * label shown for it.
 */
#include "adapters/node.h"

#include <array>

#include "common/env.h"
#include "common/file_io.h"
#include "common/js_trim.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "executor/capture.h"
#include "executor/playwright_version.h"
#include "runner/config_discovery.h"
#include "runner/json_report.h"
#include "runner/streaming.h"

namespace adapters {

using executor::TaskSpec;
using executor::text;
namespace {

namespace fs = std::filesystem;

// The match is exact: with any other value the project is treated as an npm one.
bool uses_bun(const fs::path& project) {
  return config::settings().load_velmora(project).project_settings.package_manager == "bun";
}

// "v20.11.1" or "20" as numbers, missing groups 0; none for anything else.
std::optional<std::array<unsigned long, 3>> version_numbers(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  std::array<unsigned long, 3> numbers{};
  std::size_t group = 0;
  // Whether the current group has a digit yet. It refuses an empty group, so "v", "20." and "1..2"
  // give nothing, while "20.11" gives {20, 11, 0}.
  bool digit = false;
  for (const char c : text) {
    if (c >= '0' && c <= '9') {
      numbers[group] = numbers[group] * 10 + static_cast<unsigned long>(c - '0');
      digit = true;
    } else if (c == '.' && digit && group < 2) {
      ++group;
      digit = false;
    } else {
      // A suffix such as "-nightly" or a fourth group makes the whole text unreadable; it is not
      // cut off.
      return std::nullopt;
    }
  }
  if (!digit) return std::nullopt;
  return numbers;
}

// A local run starts Playwright with the `node` on PATH; the installed @playwright/test
// refuses one older than its engines bound, and then writes no report. A container run
// brings its image's Node, so only local runs are checked.
std::optional<std::string> node_too_old(const fs::path& project) {
  if (common::js_trim(common::var("OMBRIX_EXECUTOR").value_or("")) == "container") return std::nullopt;
  const auto needed = executor::node_required_by_playwright(project);
  // From here on, whatever cannot be found out (no stated bound, node not starting, a version that
  // does not parse) means no complaint: only a proven mismatch may block a run.
  if (!needed) return std::nullopt;
  auto ran = executor::run_capturing(executor::LocalProcess{}, TaskSpec("node", project).arg("--version"));
  if (!ran.ok() || !ran->outcome.success) return std::nullopt;
  const std::string found(common::js_trim(ran->output));
  const auto have = version_numbers(found);
  const auto want = version_numbers(*needed);
  // Arrays compare group by group as numbers, so {20, 9, 0} is older than {20, 11, 0}, although as
  // text "20.9" would sort after "20.11".
  if (!have || !want || *have >= *want) return std::nullopt;
  const auto playwright = executor::node_playwright_version(project);
  return "@playwright/test" + (playwright ? " " + *playwright : std::string()) + " needs Node.js " + *needed +
         " or later, and the server's node is " + found +
         ". Put a newer Node.js first on the server's PATH, then restart ombrix.";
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
  // package.json is checked first because without it the advice to install dependencies would have
  // nothing to install from.
  if (!common::exists(project / "package.json")) {
    return "No package.json in '" + text(project) + "'. Create one with @playwright/test as a dependency.";
  }
  if (!common::exists(project / "node_modules" / "@playwright" / "test")) {
    return "@playwright/test is not installed. Install the dependencies from Settings \u2192 System \u2192 "
           "\"Install dependencies (" +
           dependency_install_label(project) + ")\".";
  }
  // Runs last, as it starts a process and needs the installed package to learn the bound.
  return node_too_old(project);
}

common::Status NodeAdapter::install_dependencies(const fs::path& project, const executor::LineFn& on_line) const {
  const bool bun = uses_bun(project);
  std::vector<std::string> args;
  std::string first;
  if (bun) {
    // Either lockfile name is enough for the frozen install; the plain install is used only when
    // both are absent.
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
  // Sent before the process starts, so the notice comes ahead of the tool's own output.
  on_line(first);
  return runner::run_streaming(bun ? "bun" : "npm", args, project, on_line);
}

std::string NodeAdapter::dependency_install_label(const fs::path& project) const {
  // Names the regular command even when a missing lockfile will make install_dependencies fall
  // back to a plain install.
  return uses_bun(project) ? "bun install" : "npm ci";
}

common::Status NodeAdapter::install_browsers(const fs::path& project, const executor::LineFn& on_line) const {
  return runner::install_browsers(project, on_line);
}

}  // namespace adapters
