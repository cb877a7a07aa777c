// `web::AppState`: the shared state of one dashboard server, handed by shared pointer to
// the router, every handler and the background loops. It lives until the process ends.
//
// The folders, `current_project`, `launcher_port`, `storage` and `clock` are set by the
// server start before the state is shared and never change afterwards. Every mutable
// member sits behind a mutex of its own (common::Guarded), locked only for a short read or
// update; no code holds two of them at once, except that the retention sweep reads
// `active_runs` while it holds the report folder's lock, and the git pull route reads
// `active_runs` while it holds `git` (its start check and start are one step).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/user.h"
#include "common/clock.h"
#include "common/guarded.h"
#include "config/runner_config.h"
#include "config/velmora.h"
#include "storage/run_storage.h"
#include "web/answer_bodies.h"
#include "web/run_state.h"
#include "web/session.h"

namespace routes::git {

// Progress of the git pull job.
struct GitState {
  std::string status = "idle";
  std::string log;
  std::optional<std::string> message;
};

}  // namespace routes::git

namespace web {

struct AppState {
  std::filesystem::path project_dir;
  std::filesystem::path report_dir;  // storage root; holds queue.json
  std::filesystem::path state_root;
  // The name of the instance project whose folder is project_dir; none: no whitelist.
  std::optional<std::string> current_project;
  std::unique_ptr<storage::RunStorage> storage;
  std::optional<std::uint16_t> launcher_port;
  const common::Clock* clock = &common::real_clock();

  // Run id -> the steady instant the report was activated.
  common::Guarded<std::map<std::string, common::Clock::SteadyTime>> activated_reports;
  common::Guarded<RunState> run_state;
  common::Guarded<std::vector<ActiveRun>> active_runs;
  common::Guarded<InstallState> install;
  common::Guarded<routes::git::GitState> git;
  common::Guarded<std::vector<QueuedRun>> queue;
  common::Guarded<std::vector<auth::Schedule>> schedules;
  auth::UserList users;

  // Drops the activated reports at least the project's report TTL old.
  void cleanup_expired();
  bool any_run_active() const;
  // OMBRIX_MAX_CONCURRENT_RUNS as max_concurrent_runs_from reads it, afresh on every call.
  static std::uint64_t effective_max_concurrent_runs();
};

// The activation TTL: `report_ttl_secs` clamped to 60..3600 s; 300 s when absent.
std::chrono::seconds report_ttl(const std::optional<std::uint32_t>& report_ttl_secs);

// A value trimmed of JavaScript white space, one optional "+" and then only decimal digits
// that fit 64 bits; anything else, nothing, or zero gives 1.
std::uint64_t max_concurrent_runs_from(const std::optional<std::string>& value);

// The name of the first project entry whose resolved path equals the resolved project
// folder, component by component; none when no entry matches.
std::optional<std::string> find_current_project(const auth::RunnerConfig& config,
                                                const std::filesystem::path& project_dir);

}  // namespace web
