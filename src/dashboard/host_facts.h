// What the capabilities and environment routes learn about the host and the project: tool
// availability, the project's runtime adapter, the git repository around the project, and
// the environment report. One process-wide set of sources, filled with the defaults below
// and meant to be replaced (whole members) only at start-up, before any server serves.
//
// Defaults: the tool probes of executor/capabilities.h (java -version, git --version,
// bun --version, allure --version; once per process, a hung tool counts as missing after
// ten seconds); the runtime and the dependency-install label of the project's runtime
// adapter; the repository root is what `git rev-parse --show-toplevel` prints in the
// project folder (git::repository_root); the environment report of git/environment.h (kept five minutes per
// project and state root). The sources block their caller; the routes call them on the
// blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

namespace dashboard {

struct HostFacts {
  std::function<bool()> java_available;
  std::function<bool()> git_available;
  std::function<bool()> bun_available;
  std::function<bool()> allure_available;
  std::function<std::string(const std::filesystem::path& project)> runtime;
  std::function<std::string(const std::filesystem::path& project)> dependency_install_label;
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& project)> repository_root;
  // The report JSON, or nothing when it cannot be produced.
  std::function<std::optional<common::Json>(const std::filesystem::path& project,
                                            const std::filesystem::path& state_root, bool refresh)>
      environment_report;
};

HostFacts& host_facts();

}  // namespace dashboard
