// `dashboard::AppState`: the shared state of one dashboard server, handed by shared pointer to
// the router, every handler and the background loops. It lives until the process ends.
//
// The folders, `current_project`, `launcher_port`, `storage`, `clock`, `vault_reads`, `keys`
// and `settings` are set by the server start before the state is shared and never change
// afterwards. Every mutable member sits behind a mutex of its own (common::Guarded), locked
// only for a short read or update; no code holds two of them at once, except that the
// retention sweep reads `active_runs` while it holds the report folder's lock, and the git
// pull route reads `active_runs` while it holds `git` (its start check and start are one
// step).
//
// Run slots: a run holds a slot (an `ActiveRun`) from `begin_run` or `try_begin_run` until
// its `SlotGuard` ends; at most effective_max_concurrent_runs() slots are taken through
// `try_begin_run`, which tests and registers in one hold of the active-runs lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts.h"
#include "adapters/runtime_adapter.h"
#include "common/clock.h"
#include "common/guarded.h"
#include "config/runner_config.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/user.h"
#include "config/velmora.h"
#include "config/velmora_file.h"
#include "container/choose.h"
#include "dashboard/run_state.h"
#include "dashboard/session.h"
#include "net/answer_bodies.h"
#include "secrets/keystore.h"
#include "secrets/vault_client.h"
#include "storage/run_storage.h"

namespace dashboard {

// Progress of the git pull job.
struct GitState {
  std::string status = "idle";
  std::string log;
  std::optional<std::string> message;
};

}  // namespace dashboard

namespace dashboard {

using net::InstallState;

// The capabilities answer as last made, with what it was made from that can change while
// the server runs: a text of the probes, lock files and environment, the repository
// fingerprint of the project's folder chain with the instant it was last compared, and the
// settings document.
struct KeptCapabilities {
  std::string inputs;
  std::string body;
  std::string fingerprint;
  common::Clock::SteadyTime fingerprint_checked{};
  std::shared_ptr<const config::Velmora> settings;
};

// Where the run pipeline gets a project's runtime adapter, a run's executor and the code
// version of a run whose executor names none. The defaults choose from the project's
// settings and the server's environment (container mode or local processes) and read the
// version from the project folder; a test hands in its own to run the pipeline in process.
struct RunTools {
  using AdapterFor = std::function<std::unique_ptr<adapters::RuntimeAdapter>(const std::filesystem::path& project)>;
  using ExecutorFor = std::function<common::Result<std::unique_ptr<executor::RunExecutor>>(
      const std::filesystem::path& project, const std::filesystem::path& out_dir, const container::SetupLog& log)>;
  using CodeVersionFor = std::function<std::optional<std::string>(const std::filesystem::path& project,
                                                                  const std::filesystem::path& report_dir)>;
  AdapterFor adapter_for;
  ExecutorFor executor_for;
  // Blocking (git and a walk of the project folder): the short commit of a clean working
  // tree, else the digest of the folder's content; none when nothing is readable. A report
  // folder inside the project is left out of both.
  CodeVersionFor code_version_for;
  RunTools();
};

struct AppState {
  std::filesystem::path project_dir;
  std::filesystem::path report_dir;  // storage root; holds queue.json
  std::filesystem::path state_root;
  // The name of the instance project whose folder is project_dir; none: no whitelist.
  std::optional<std::string> current_project;
  std::unique_ptr<storage::RunStorage> storage;
  std::optional<std::uint16_t> launcher_port;
  const common::Clock* clock = &common::real_clock();
  RunTools run_tools;
  // The Vault read cache of the instance, shared with every other dashboard of the process
  // (start_server hands in the process's one; a state built elsewhere has its own).
  std::shared_ptr<secrets::VaultReads> vault_reads = std::make_shared<secrets::VaultReads>();
  // The instance's keys: they sign and check its sessions and seal its stored secrets
  // (start_server hands in the ones the process mode loaded; a state built elsewhere has
  // ephemeral ones of its own).
  std::shared_ptr<const secrets::Keys> keys = std::make_shared<const secrets::Keys>(secrets::ephemeral());
  // The instance's settings documents with their caches and write locks (start_server hands
  // in the process's; a state built elsewhere has its own).
  std::shared_ptr<config::Settings> settings = std::make_shared<config::Settings>();

  // Run id -> the steady instant the report was activated.
  common::Guarded<std::map<std::string, common::Clock::SteadyTime>> activated_reports;
  common::Guarded<RunState> run_state;
  common::Guarded<std::vector<ActiveRun>> active_runs;
  common::Guarded<InstallState> install;
  common::Guarded<dashboard::GitState> git;
  common::Guarded<std::vector<QueuedRun>> queue;
  common::Guarded<std::vector<config::Schedule>> schedules;
  // The instance's accounts as this server keeps them for its session checks.
  accounts::Accounts users;
  // The project's settings document as last loaded on the blocking pool, for the answers
  // made on an I/O thread while its file keeps the same stamp (dashboard/settings_view.h).
  common::Guarded<std::optional<config::VelmoraSnapshot>> settings_view;
  // The capabilities answer as last made, with what it was made from (info_routes).
  common::Guarded<std::optional<KeptCapabilities>> capabilities;

  // Drops the activated reports at least the project's report TTL old.
  void cleanup_expired();
  bool any_run_active() const;
  // OMBRIX_MAX_CONCURRENT_RUNS as max_concurrent_runs_from reads it, afresh on every call.
  static std::uint64_t effective_max_concurrent_runs();

  // Registers the run's slot (id, workflow, config, project, env, now) without any test;
  // answers the id.
  std::string begin_run(const QueuedRun& run);
  // Removes every active run with this id.
  void end_run(std::string_view id);
  // Whether the active runs fill the limit.
  bool at_capacity() const;

  enum class SlotAnswer { kStarted, kAlreadyRunning, kAtCapacity };
  // In one hold of the active-runs lock: an active run with the same workflow, config,
  // project and env answers kAlreadyRunning (only when `refuse_same_run`); a full set of
  // slots kAtCapacity; otherwise the run's slot is registered (kStarted).
  SlotAnswer try_begin_run(const QueuedRun& run, bool refuse_same_run = true);

  // The active runs as "running" queue entries, in start order.
  std::vector<QueuedRun> active_as_queue_entries() const;

  // Which waiting entry counts as the same run when a user or the webhook queues one.
  enum class SameRun { kAllFour, kWorkflowAndEnv };
  enum class QueueAnswer { kQueued, kDuplicate, kFull };
  // Appends the run unless an entry is the same run or kQueueCap entries without a
  // schedule wait (tested and appended in one hold of the queue lock); saves the queue
  // after queuing.
  QueueAnswer enqueue_capped(QueuedRun run, SameRun same);
  // Appends without any test and saves the queue.
  void enqueue(QueuedRun run);
  // Writes the whole queue to <report_dir>/queue.json crash-safely, under the queue lock
  // (callers do not hold it); failures are printed on standard error.
  void save_queue();

  // Milliseconds since the epoch from the clock, raised when needed so that every call on
  // this state answers a larger value than the one before: ids made from it never repeat.
  std::int64_t unique_millis();
  // Raises the id source past the time of every entry id ("manual_", "webhook_", "retry_"
  // and epoch milliseconds, or the 17-digit UTC form), so that ids restored from
  // "queue.json" are never made again, even after the clock was set back.
  void reserve_ids_after(const std::vector<QueuedRun>& entries);

 private:
  std::atomic<std::int64_t> last_id_millis_{0};
};

inline constexpr std::size_t kQueueCap = 5;

// Holds a run's slot for the life of its run body and frees it on every path.
class SlotGuard {
 public:
  SlotGuard(std::shared_ptr<AppState> state, std::string id) : state_(std::move(state)), id_(std::move(id)) {}
  ~SlotGuard() { state_->end_run(id_); }
  SlotGuard(const SlotGuard&) = delete;
  SlotGuard& operator=(const SlotGuard&) = delete;

 private:
  std::shared_ptr<AppState> state_;
  std::string id_;
};

// Whether two runs have the same workflow, config, project and env (absent equals absent).
bool same_target(const ActiveRun& a, const QueuedRun& b);
bool same_target(const QueuedRun& a, const QueuedRun& b);

// The activation TTL: `report_ttl_secs` clamped to 60..3600 s; 300 s when absent.
std::chrono::seconds report_ttl(const std::optional<std::uint32_t>& report_ttl_secs);

// A value trimmed of JavaScript white space, one optional "+" and then only decimal digits
// that fit 64 bits; anything else, nothing, or zero gives 1.
std::uint64_t max_concurrent_runs_from(const std::optional<std::string>& value);

// The name of the first project entry whose resolved path equals the resolved project
// folder, component by component; none when no entry matches.
std::optional<std::string> find_current_project(const config::RunnerConfig& config,
                                                const std::filesystem::path& project_dir);

}  // namespace dashboard
