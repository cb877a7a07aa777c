// One project dashboard: `start_server` binds the project's port, prepares the project's
// folders, settings, storage and queue, builds the shared state, starts the retention
// loop and serves the router until the process ends. The retention loop keeps the run
// history within the project's retention settings.
//
// Console lines: start-up lines on standard output ("  Loaded …", "  Storage:   …",
// "  Queue:     …", "  Dashboard running at …"), a failed migration of file-stored runs on
// standard error; retention results on standard output and retention failures on
// standard error, every one tagged "  [retention] ". All file, SQLite and archive work
// runs on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"
#include "dashboard/app_state.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_server.h"
#include "storage/archive.h"

namespace dashboard {

using net::Async;
using net::ServeOptions;

inline constexpr std::chrono::seconds kRetentionFirstPass{10};
inline constexpr std::chrono::seconds kRetentionPeriod{21600};

// A task the dashboard runs beside serving for as long as the process lives (the queue
// processor, the scheduler), started with the dashboard's shared state.
struct BackgroundTask {
  Async<void> (*run)(std::shared_ptr<AppState> state);
  std::string_view name;
};

// Serves the dashboard of `project_dir` on "0.0.0.0:{port}" with the route table `routes`,
// and starts the retention loop and each of `tasks` once the state is built. Completes only
// when start-up fails (the port cannot be bound, which is answered before anything else is
// done; the storage cannot be opened) or serving ends. Runs on the process's net::Runtime.
// `vault_reads` (never null) is the process's Vault read cache, shared with its other dashboards;
// `keys` (never null) the instance's keys; `settings` (never null) the process's settings
// object, shared with its other servers.
Async<common::Status> start_server(std::filesystem::path project_dir, std::filesystem::path report_dir,
                                   std::filesystem::path state_root, std::optional<std::uint16_t> launcher_port,
                                   std::uint16_t port, std::span<const Route> routes,
                                   std::span<const BackgroundTask> tasks,
                                   std::shared_ptr<secrets::VaultReads> vault_reads,
                                   std::shared_ptr<const secrets::Keys> keys,
                                   std::shared_ptr<config::Settings> settings, ServeOptions options = {});

// Never ends: a pass kRetentionFirstPass after the start, then kRetentionPeriod after the
// end of each pass.
Async<void> retention_loop(std::shared_ptr<AppState> state);
// One pass: expire runs older than `retention_days` (archive, or delete when the mode is
// exactly "delete"), remove run folders that never became runs, delete archives older than
// `archive_retention_days`; each result and failure printed.
Async<void> retention_pass(std::shared_ptr<AppState> state);

// storage::prune_archives on the blocking pool; an error when the pool task failed.
Async<common::Result<storage::ArchivePrune>> sweep_archives(std::filesystem::path report_dir, std::string cutoff);

// `now` minus `days` days as RFC 3339 text; a period reaching before the Unix epoch gives
// the epoch itself (nothing recorded is older, so nothing expires).
std::string retention_cutoff(common::time_text::TimePoint now, std::uint64_t days);

// "512 B", "1.5 KB", "3.0 MB", "5120.0 GB" (no unit above GB).
std::string format_freed(std::uint64_t bytes);

}  // namespace dashboard
