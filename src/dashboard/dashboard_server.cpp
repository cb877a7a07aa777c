/*
 * Starts one dashboard and serves it until the server ends. The port is bound first, then the
 * blocking pool prepares the files, storage and queue and gathers them in one AppState. The loops,
 * the background tasks and the router then share that state by shared pointer. The retention loop
 * periodically archives or deletes old runs and prunes old archives, while a separate loop, one
 * per process, trims free memory.
 */
#include "dashboard/dashboard_server.h"

#include <fmt/format.h>

#include <mutex>

#include "accounts/user_store.h"
#include "common/allocator.h"
#include "common/console.h"
#include "common/env.h"
#include "config/project_settings.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/state_root.h"
#include "config/velmora_file.h"
#include "container/env_file.h"
#include "container/orphan_sweep.h"
#include "dashboard/app_state.h"
#include "dashboard/config_projects.h"
#include "dashboard/session.h"
#include "net/runtime.h"
#include "net/tls.h"
#include "net/tls_listener.h"
#include "runner/env_files.h"
#include "storage/interrupted_runs.h"
#include "storage/migrate_files.h"
#include "storage/report_dir_lock.h"
#include "storage/sqlite_storage.h"
#include "storage/storage.h"

namespace dashboard {

using net::Async;
using net::Handler;
using net::run_blocking;
using net::Runtime;
using net::serve;
using net::ServeOptions;
using net::sleep_for;
namespace {

namespace fs = std::filesystem;

// In container mode: the leftover containers of the project and the env files of steps
// that a crashed process left behind, both swept in the background or at once.
// How often a serving process hands the free pages of its heaps back to the system. The
// connections of a burst of requests (TLS ones most) free what they held when they close,
// scattered through the heaps, where the allocator keeps it resident until it is trimmed.
constexpr std::chrono::seconds kTrimPeriod{20};

// One loop per process, however many dashboards it serves: each pass trims every heap.
Async<void> trim_loop() {
  while (true) {
    co_await sleep_for(kTrimPeriod);
    std::function<void()> trim = [] { common::release_free_memory(); };
    // The outcome is ignored, so a trim that could not run does not end the loop.
    co_await run_blocking(std::move(trim));
  }
}

void start_trim_loop(Runtime& runtime) {
  // Shared by all calls in the process: a second dashboard starts no further loop, and the one
  // loop lives on the runtime of the first caller.
  static std::once_flag once;
  std::call_once(once, [&] { runtime.spawn(trim_loop(), "memory trim"); });
}

void start_container_sweeps(const fs::path& project_dir) {
  const container::VarFn vars = [](std::string_view name) { return common::var(name); };
  if (!container::container_mode_requested(vars)) return;
  container::sweep_env_files();
  container::start_orphan_sweep(project_dir);
}

// The SQLite storage of the report folder, opened once, with what file storage kept there
// copied in. A failed copy is printed and the storage served all the same; a storage that
// cannot be opened fails the start (printed as the copy's failure first when the folder
// was there to copy from).
common::Result<std::unique_ptr<storage::RunStorage>> open_migrated_sqlite(const fs::path& report_dir) {
  std::error_code ec;
  (void)fs::status(report_dir, ec);
  // Asked before the open, so that it describes the folder as it was found. A missing folder sets
  // the error code too and counts as not existing.
  const bool existed = !ec;
  auto opened = storage::SqliteStorage::open(report_dir);
  if (!opened.ok()) {
    if (existed) common::err_line("  Storage auto-migration failed: " + opened.error().to_string());
    return std::move(opened).error();
  }
  auto moved = storage::migrate_files_to_sqlite(**opened, report_dir);
  if (!moved.ok()) {
    common::err_line("  Storage auto-migration failed: " + moved.error().to_string());
  } else if (*moved > 0) {
    common::out_line(fmt::format("  Migrated {} run(s) from files to SQLite", *moved));
  }
  return std::unique_ptr<storage::RunStorage>(std::move(*opened));
}

// Steps 2 to 14 of the start-up, run on the blocking pool: everything that reads or
// writes files. An error only when the storage cannot be opened.
common::Result<std::shared_ptr<AppState>> prepare_state(const fs::path& project_dir, const fs::path& report_dir,
                                                        const fs::path& state_root,
                                                        std::optional<std::uint16_t> launcher_port,
                                                        std::shared_ptr<config::Settings> settings) {
  // Comes before serving starts, so no listing of this dashboard can already be using the folder
  // being removed.
  dashboard::sweep_listing_dirs(report_dir);
  config::STATE_ROOT.set(state_root);
  start_container_sweeps(project_dir);
  {
    const auto config = settings->load_runner_config(state_root);
    if (config.secrets) config::set_env_files_default(config.secrets->env_files_default);
  }
  runner::migrate_env_files(project_dir, runner::env_pattern(project_dir));

  auto schedules = settings->load_schedules(project_dir);
  auto users = accounts::load_users_from_runner(*settings, state_root);
  common::out_line(fmt::format("  Loaded {} schedule(s), {} user(s)", schedules.size(), users.size()));

  const auto config = settings->load_runner_config(state_root);
  auto current_project = find_current_project(config, project_dir);

  // Only kFiles selects file storage; a backend value added later would get SQLite here until this
  // test is changed.
  const bool sqlite = config.storage != config::StorageBackend::kFiles;
  auto store = sqlite ? open_migrated_sqlite(report_dir) : storage::create_storage(report_dir, false);
  if (!store.ok()) return std::move(store).error();
  common::out_line(std::string("  Storage:   ") + (sqlite ? "sqlite" : "files"));
  // Runs before this dashboard can start a run of its own, so what it finds unfinished was left
  // from before.
  for (const auto& line : storage::sweep_interrupted_runs(**store)) common::out_line(line);

  auto queue = load_queue(report_dir);
  if (!queue.empty()) {
    common::out_line(fmt::format("  Queue:     restored {} pending run(s) from queue.json", queue.size()));
  }

  auto state = std::make_shared<AppState>();
  state->settings = std::move(settings);
  state->project_dir = project_dir;
  state->report_dir = report_dir;
  state->state_root = state_root;
  state->current_project = std::move(current_project);
  state->storage = std::move(store).value();
  state->launcher_port = launcher_port;
  // Must read the restored queue before the next line moves it away.
  state->reserve_ids_after(queue);
  state->queue.set(std::move(queue));
  state->schedules.set(std::move(schedules));
  state->users.set(std::move(users));
  return state;
}

// The two results are kept apart so that a failure of one sweep does not hide what the other did.
// Zero means nothing was removed.
struct SweepResults {
  common::Result<std::uint64_t> expired = std::uint64_t{0};
  common::Result<std::uint64_t> unrecorded = std::uint64_t{0};
};

// The run sweep of one pass, under the report folder's lock.
SweepResults run_sweep(AppState& state, const std::string& cutoff, bool archive) {
  // The pointer is held in a local declared before the guard, so the mutex outlives the unlock.
  const auto lock = storage::report_dir_lock(state.storage->report_dir());
  std::lock_guard hold(*lock);
  SweepResults out;
  out.expired = archive ? state.storage->archive(cutoff) : state.storage->prune(cutoff);
  const auto now_wall = state.clock->wall();
  const auto now_steady = state.clock->steady();
  // Active runs carry a steady-clock start, while the sweep needs wall time, so the age of each
  // run is taken off the current wall time. With the wall clock at 12:00:00, a run started 90 s
  // ago gives 11:58:30. The smallest such time is kept, or none when nothing is running.
  const auto earliest = state.active_runs.with([&](const std::vector<ActiveRun>& runs) {
    std::optional<common::time_text::TimePoint> first;
    for (const auto& run : runs) {
      // A run can join the list after now_steady was read. Its age is then taken as zero, which
      // keeps its start from landing in the future.
      const auto elapsed = now_steady > run.started
                               ? std::chrono::duration_cast<std::chrono::nanoseconds>(now_steady - run.started)
                               : std::chrono::nanoseconds(0);
      const auto start = now_wall - elapsed;
      if (!first || start < *first) first = start;
    }
    return first;
  });
  out.unrecorded = storage::sweep_unrecorded_run_dirs(*state.storage, cutoff, earliest);
  return out;
}

std::string label_of(const AppState& state) {
  return state.current_project ? *state.current_project : state.project_dir.string();
}

}  // namespace

std::string retention_cutoff(common::time_text::TimePoint now, std::uint64_t days) {
  const long long now_secs = common::time_text::unix_seconds(now);
  constexpr std::uint64_t kDaySecs = 86400;
  // Compares in whole days before multiplying, so neither the product nor the subtraction can go
  // below the epoch. Ten days after the epoch, 11 days of retention exceed 10 and give the zero
  // time point, while 3 days give day 7. A clock at or before the epoch also gives the zero point.
  if (now_secs <= 0 || days > static_cast<std::uint64_t>(now_secs) / kDaySecs) {
    return common::time_text::rfc3339_utc(common::time_text::TimePoint{});
  }
  return common::time_text::rfc3339_utc(now - std::chrono::seconds(days * kDaySecs));
}

std::string format_freed(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr const char* kUnits[] = {"KB", "MB", "GB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so larger sizes just grow in GB: 1572864 bytes become 1536.0 KB and
  // then "1.5 MB", while 5120 GB stays "5120.0 GB".
  while (value >= 1024.0 && unit + 1 < std::size(kUnits)) {
    value /= 1024.0;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

Async<common::Result<storage::ArchivePrune>> sweep_archives(fs::path report_dir, std::string cutoff) {
  storage::ArchivePrune result;
  // Writes into this coroutine's locals by reference; they stay alive because the coroutine is
  // suspended until the work ends.
  std::function<void()> work = [&] { result = storage::prune_archives(report_dir, cutoff); };
  if (!co_await run_blocking(std::move(work))) {
    co_return common::Error("the archive sweep task failed");
  }
  co_return result;
}

// Two independent stages: the run sweep, then the pruning of archives. Settings are loaded on each
// pass, so a change applies without a restart. Failures of the sweeps do not reach the caller as a
// result, which leaves the loop free to try again next period.
Async<void> retention_pass(std::shared_ptr<AppState> state) {
  const std::string label = label_of(*state);
  const auto settings = state->settings->load_velmora(state->project_dir).project_settings;
  const std::uint32_t days = settings.retention_days;
  // Zero days switches off only this stage; archives below are still pruned by their own setting.
  if (days > 0) {
    // Any mode other than "delete" archives, so a mistyped value keeps the runs instead of
    // removing them.
    const bool archive = settings.retention_mode != "delete";
    const std::string cutoff = retention_cutoff(state->clock->wall(), days);
    std::optional<SweepResults> results;
    std::string failure;
    std::function<void()> work = [&] {
      try {
        results = run_sweep(*state, cutoff, archive);
      } catch (...) {
        // run_blocking reports only true or false, so the text is saved here before the exception
        // goes on. When the work did not run at all, the text stays empty and the message below
        // says so.
        failure = common::exception_text(std::current_exception());
        throw;
      }
    };
    const bool ok = co_await run_blocking(std::move(work));
    if (!ok || !results) {
      common::err_line("  [retention] sweep task panicked: " +
                       (failure.empty() ? std::string("the task did not finish") : failure));
    } else {
      // Each result is reported on its own, and a count of zero prints nothing, which keeps idle
      // passes quiet.
      if (!results->expired.ok()) {
        common::err_line("  [retention] sweep failed: " + results->expired.error().to_string());
      } else if (*results->expired > 0) {
        common::out_line(fmt::format("  [retention] {}: {} {} run(s) older than {}d", label,
                                     archive ? "archived" : "removed", *results->expired, days));
      }
      if (!results->unrecorded.ok()) {
        common::err_line("  [retention] unrecorded-run sweep failed: " + results->unrecorded.error().to_string());
      } else if (*results->unrecorded > 0) {
        common::out_line(fmt::format("  [retention] {}: removed {} unrecorded run dir(s) older than {}d", label,
                                     *results->unrecorded, days));
      }
    }
  }
  // Read again because the sweep above may take long; a setting changed meanwhile already counts
  // for the archives. The cutoff is likewise computed from the current time.
  const auto again = state->settings->load_velmora(state->project_dir).project_settings;
  if (again.archive_retention_days && *again.archive_retention_days > 0) {
    const std::string cutoff = retention_cutoff(state->clock->wall(), *again.archive_retention_days);
    auto pruned = co_await sweep_archives(state->report_dir, cutoff);
    if (pruned.ok() && pruned->removed > 0) {
      common::out_line(fmt::format("  [retention] {}: deleted {} archived run(s), freed {}", label, pruned->removed,
                                   format_freed(pruned->freed_bytes)));
    }
  }
}

Async<void> retention_loop(std::shared_ptr<AppState> state) {
  co_await sleep_for(kRetentionFirstPass);
  while (true) {
    co_await retention_pass(state);
    // The pause starts after the pass has ended, so passes of one dashboard do not overlap, and a
    // long pass pushes back the next.
    co_await sleep_for(kRetentionPeriod);
  }
}

Async<common::Status> start_server(fs::path project_dir, fs::path report_dir, fs::path state_root,
                                   std::optional<std::uint16_t> launcher_port, std::uint16_t port,
                                   std::span<const Route> routes, std::span<const BackgroundTask> tasks,
                                   std::shared_ptr<secrets::VaultReads> vault_reads,
                                   std::shared_ptr<const secrets::Keys> keys,
                                   std::shared_ptr<config::Settings> settings, ServeOptions options) {
  Runtime* runtime = Runtime::current();
  if (runtime == nullptr) co_return common::Error("no runtime to serve on");
  // Binding comes before any file is touched, so a port already in use ends the start without
  // migrating or sweeping anything.
  auto listener = net::bind(*runtime, "0.0.0.0:" + std::to_string(port));
  if (!listener.ok()) co_return std::move(listener).error();

  std::optional<common::Result<std::shared_ptr<AppState>>> prepared;
  std::function<void()> work = [&] {
    // Moves the settings away; from here on they are reached through the state.
    prepared.emplace(prepare_state(project_dir, report_dir, state_root, launcher_port, std::move(settings)));
  };
  // Tells a task that did not finish from a preparation that finished with an error, which is
  // passed on below with its own message.
  if (!co_await run_blocking(std::move(work)) || !prepared) {
    co_return common::Error("the dashboard start-up task failed");
  }
  if (!prepared->ok()) co_return std::move(*prepared).error();
  std::shared_ptr<AppState> state = std::move(*prepared).value();
  // Set before the loops, tasks and router receive the state, so none of them can see it without
  // the vault reads and keys.
  state->vault_reads = std::move(vault_reads);
  state->keys = std::move(keys);

  runtime->spawn(retention_loop(state), "retention loop");
  start_trim_loop(*runtime);
  for (const BackgroundTask& task : tasks) runtime->spawn(task.run(state), std::string(task.name));
  Handler handler = router(state, routes);
  // Affects only the printed address: with secure cookies on, it says https even when this
  // listener itself is plain.
  const bool https = listener->is_tls() || dashboard::secure_cookies();
  // Prints the port the listener really has, which differs from the requested one when that was 0.
  // It has to be read before the listener is moved into serve.
  common::out_line(fmt::format("  Dashboard running at {}://localhost:{}", https ? "https" : "http", listener->port()));
  co_await serve(std::move(*listener), std::move(handler), options);
  co_return common::ok_status();
}

}  // namespace dashboard
