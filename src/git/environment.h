// The environment report: what the machine a project runs on offers it, for the
// dashboard's environment view and the version record of a release. The project's
// Playwright version (from its Node package files, else its Python requirements), the
// browsers Playwright would install and whether they are on disk, whether the configured
// download mirror serves them, and the disk space the instance uses and has left.
//
// Building a report runs Playwright's installer in dry-run mode and probes the mirror
// (up to about 70 s), so `collect_cached` keeps one report per (project folder, state
// root) pair, the paths taken exactly as given, for kFreshSecs: within that time a
// request costs a copy. Concurrent callers for one pair wait for a single build (a
// refresh always builds anew, after any build under way); other pairs are not held up.
// Entries are never removed. Nothing here fails: whatever cannot be found is reported as
// null, empty or zero. Blocks its caller: callers run it on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "git/mirror.h"

namespace git {

// A report is served while its age in whole seconds is at most kFreshSecs - 1.
inline constexpr std::chrono::seconds kFreshSecs{300};

struct PlaywrightInfo {
  std::optional<std::string> version;
  std::optional<std::string> source;  // "node" or "python"; none without a version
};

struct BrowserEntry {
  std::string title;
  std::string install_path;
  bool present = false;  // something is at install_path (links followed)
};

struct DiskInfo {
  std::string path;                          // the state root
  std::optional<std::uint64_t> free_bytes;   // available to unprivileged users
  std::optional<std::uint64_t> total_bytes;  // none when the file system cannot be queried
  std::uint64_t used_bytes = 0;              // data_bytes + checkouts_bytes
  std::uint64_t data_bytes = 0;              // .ombrix-app and .ombrix
  std::uint64_t checkouts_bytes = 0;         // checkouts
};

struct EnvironmentReport {
  PlaywrightInfo playwright;
  std::optional<std::vector<BrowserEntry>> browsers;  // none when the dry run failed
  git::MirrorReport mirror;
  DiskInfo disk;
  std::string checked_at;  // RFC 3339, UTC, "+00:00"
};

EnvironmentReport collect_cached(const std::filesystem::path& project, const std::filesystem::path& state_root,
                                 bool refresh);
// The same with the clock that stamps and ages the reports.
EnvironmentReport collect_cached(const std::filesystem::path& project, const std::filesystem::path& state_root,
                                 bool refresh, const common::Clock& clock);
// One build, uncached.
EnvironmentReport collect(const std::filesystem::path& project, const std::filesystem::path& state_root,
                          const common::Clock& clock);

// The total length of the regular files below the folder, links not followed;
// unreadable entries and a missing folder count 0.
std::uint64_t size_of(const std::filesystem::path& folder);

// {"playwright", "browsers", "mirror", "disk", "checked_at"}, every key always written.
common::Json to_json(const EnvironmentReport& report);

}  // namespace git
