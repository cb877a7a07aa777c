// What the capabilities and environment routes learn about the host and the project: tool
// availability, the project's runtime adapter, the git repository around the project, and
// the environment report. One process-wide set of sources, filled with the defaults below
// and meant to be replaced (whole members) only at start-up, before any server serves.
//
// Defaults: each tool is available when "<tool> <probe argument>" exits with status 0
// (java -version, git --version, bun --version, allure --version), probed once per
// process; the runtime and the dependency-install label follow the project settings
// ("python" → "pip install"; otherwise "bun install" for the bun package manager, else
// "npm ci"); the repository root is what `git rev-parse --show-toplevel` prints in the
// project folder; there is no environment report (the route answers its failure).
// The sources block their caller; the routes call them on the blocking pool.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/json.h"

namespace web {

struct HostFacts {
  std::function<bool()> java_available;
  std::function<bool()> git_available;
  std::function<bool()> bun_available;
  std::function<bool()> allure_available;
  std::function<std::string(const std::filesystem::path& project)> runtime;
  std::function<std::string(const std::filesystem::path& project)> dependency_install_label;
  std::function<std::optional<std::filesystem::path>(const std::filesystem::path& project)>
      repository_root;
  // The report JSON, or nothing when it cannot be produced.
  std::function<std::optional<common::Json>(const std::filesystem::path& project,
                                            const std::filesystem::path& state_root, bool refresh)>
      environment_report;
};

HostFacts& host_facts();

}  // namespace web
