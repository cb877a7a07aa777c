// The Playwright projects a config defines, as the dashboard offers them for a workflow
// step. Names written literally in the config are read without running anything; the
// listing proper asks Playwright itself (its list mode with the JSON reporter, through
// the run's executor) and is slow, so its result is cached per (project folder, config)
// in the process-wide SLOTS: requests for one config share one listing, wait for it only
// a bounded time, and a stale or failed result is refreshed in the background.
//
// A slot's result lives 600 s (30 s after a failed listing); a change of the config text
// or of the listing environment (the default env files) resets the slot, and a listing
// for the new text starts only after the one for the old text has ended. Listings run on
// the blocking pool; requests wait asynchronously and hold the slots' lock only for short
// map operations.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/clock.h"
#include "net/async.h"

namespace dashboard {

using Names = std::vector<std::string>;
using EnvVars = std::unordered_map<std::string, std::string>;

enum class ProjectsState { kResolved, kPending, kUnresolved };

// {"names": [...] or null, "state": "resolved" | "pending" | "unresolved"}
struct ProjectList {
  std::optional<Names> names;
  ProjectsState state = ProjectsState::kUnresolved;
  bool operator==(const ProjectList&) const = default;
};
// With "jsonReporter" (whether the config's text names the json reporter) when it is given.
std::string to_json(const ProjectList& list, std::optional<bool> json_reporter = std::nullopt);

// Takes the listing environment and answers the names, or none when listing failed.
using ListingJob = std::function<std::optional<Names>(const EnvVars& env)>;

inline constexpr std::chrono::seconds kRouteWait{15};
inline constexpr std::chrono::seconds kFreshFor{600};
inline constexpr std::chrono::seconds kFailedFreshFor{30};
inline constexpr std::chrono::seconds kProbeLimit{60};
inline constexpr std::chrono::seconds kListingExecutorLimit{300};
inline constexpr std::string_view kWorkFolder = ".config-projects";

// The default env files' variables (none when they cannot be read) with OMBRIX_ENV
// "none" when env files are switched off, else "default".
EnvVars listing_env(const std::filesystem::path& project);

// The answer for the config, starting a listing with `job` when the slot has no fresh
// result and none is running (without a job, none starts: the caller may only read).
// Waits at most `wait` for a running listing. Never fails.
net::Async<ProjectList> list_config_projects_with(std::filesystem::path project, std::string config,
                                                  std::optional<ListingJob> job, const common::Clock& clock,
                                                  std::chrono::steady_clock::duration wait);
// With the real clock and the route's 15 s wait.
net::Async<ProjectList> list_config_projects(std::filesystem::path project, std::string config,
                                             std::optional<ListingJob> job);

// Runs Playwright's list mode for the config in a work folder under
// <report folder>/.config-projects, through container::for_listing, and reads the project
// names from its JSON report (each once, first-seen order). Every failure is printed on
// standard error, secret values of `env` masked, and answered as none. Blocks.
std::optional<Names> probe_config_projects(const std::filesystem::path& project,
                                           const std::filesystem::path& report_dir, const std::string& config,
                                           const EnvVars& env);

// Removes <folder>/.config-projects, left by an earlier process; once per folder and
// process, errors ignored.
void sweep_listing_dirs(const std::filesystem::path& folder);

}  // namespace dashboard
