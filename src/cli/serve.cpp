/*
 * Runs dashboards in one of two shapes: serve_one awaits a single dashboard in the calling task,
 * while serve_many spawns a task per enabled project, starts the launcher and waits for them all.
 * The spawned tasks share a latch, which tells when everything has ended, and a failure count,
 * which tells how many dashboards ended with an error. Follow-ups are registered before either
 * path starts a dashboard.
 */
#include "cli/serve.h"

#include <fmt/format.h>

#include <atomic>
#include <latch>
#include <memory>
#include <set>

#include "app/dashboard_table.h"
#include "app/follow_ups.h"
#include "cli/rules.h"
#include "common/console.h"
#include "config/paths.h"
#include "dashboard/dashboard_server.h"
#include "launcher/server.h"
#include "net/runtime.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Ends every task it wraps by counting the latch down, however the task ended.
net::Async<void> counted(net::Async<void> task, std::shared_ptr<std::latch> done) {
  // An exception must not skip the countdown below, or serve_many would wait on the latch for
  // good. It is therefore swallowed here, and the countdown stands after the block, where both
  // ways out meet.
  try {
    co_await std::move(task);
  } catch (...) {
    // an abnormal end is passed over without a message
  }
  done->count_down();
}

// The dashboards of a multi-project process that ended with an error (a port that could
// not be bound, say), counted by their tasks.
using FailedCount = std::shared_ptr<std::atomic<std::ptrdiff_t>>;

// The parameters are taken by value because this coroutine outlives the loop turn in serve_many
// that creates it; references to that turn's local paths would dangle.
net::Async<void> project_task(fs::path project_dir, fs::path report_dir, fs::path root, std::uint16_t port,
                              std::optional<std::uint16_t> launcher_port,
                              std::shared_ptr<secrets::VaultReads> vault_reads,
                              std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings,
                              net::ServeOptions options, FailedCount failed) {
  auto st = co_await app::run_dashboard(project_dir, report_dir, root, port, launcher_port, std::move(vault_reads),
                                        std::move(keys), std::move(settings), options);
  if (!st.ok()) {
    common::err_line(fmt::format("  Error starting server on port {}: {}", port, st.error().to_string()));
    // Raised before counted() takes the latch down, so whoever has waited on the latch reads the
    // final number.
    failed->fetch_add(1);
  }
}

net::Async<common::Status> serve_one(const Cli& cli, const ServeContext& ctx, const config::RunnerConfig& settings) {
  const fs::path project_dir = resolve_project_dir(cli, settings);
  const fs::path report_dir = resolve_report_dir(cli, project_dir, ctx.state_root, settings);
  std::uint16_t port = ctx.port;
  // Stored projects can exist here only when --project-dir was given, since serve sends other
  // cases to serve_many. With a first project on 3005, a main port left at the default becomes
  // 3005, while a main port of 4000 stays.
  if (port == kDefaultPort && !settings.projects.empty()) port = settings.projects.front().port;
  common::out_line("  Project dir: " + project_dir.string());
  common::out_line("  Report dir:  " + report_dir.string() + "\n");
  auto served = co_await app::run_dashboard(project_dir, report_dir, ctx.state_root, port, std::nullopt,
                                            ctx.vault_reads, ctx.keys, ctx.settings, ctx.options);
  co_return served;
}

net::Async<common::Status> serve_many(net::Runtime& runtime, const ServeContext& ctx,
                                      const config::RunnerConfig& settings) {
  common::out_line(rule48());
  common::out_line("  OMBRIX - MULTI-INSTANCE MODE");
  common::out_line(rule49() + "\n");

  std::set<std::uint16_t> project_ports;
  // Ports of disabled projects are included, so a disabled project set to the main port also keeps
  // the launcher off.
  for (const auto& p : settings.projects) project_ports.insert(p.port);
  const bool launcher_on = !project_ports.contains(ctx.port);

  // One count per enabled project and one for the launcher's slot, which is counted down
  // at once when no launcher runs.
  std::ptrdiff_t enabled = 0;
  for (const auto& p : settings.projects) enabled += p.is_enabled() ? 1 : 0;
  // The start value must equal the number of countdowns to come. Too few would block the wait for
  // good, and too many are undefined behaviour for std::latch. With three projects, one of them
  // disabled, it starts at 3. The spawning loop uses the same is_enabled() test as the count, and
  // the two must stay in step.
  auto done = std::make_shared<std::latch>(enabled + 1);
  auto failed = std::make_shared<std::atomic<std::ptrdiff_t>>(0);
  for (const auto& p : settings.projects) {
    if (!p.is_enabled()) {
      common::out_line("  Skipping: " + p.name + " (disabled)\n");
      continue;
    }
    const fs::path project_dir = config::node_resolve(p.path);
    const fs::path report_dir = config::project_report_dir(ctx.state_root, p.name);
    // Done before the task is spawned, so the dashboard does not open its report folder while an
    // old one is still being adopted.
    config::migrate_report_dir(project_dir / "run-history", report_dir);
    common::out_line("  Starting: " + p.name);
    common::out_line("    Project dir: " + project_dir.string());
    common::out_line("    Report dir:  " + report_dir.string());
    common::out_line(fmt::format("    Port:        {}\n", p.port));
    // Settled from the port check alone, before the launcher is started, so the dashboards are
    // given this port even if the launcher then fails to start.
    const std::optional<std::uint16_t> launcher_port = launcher_on ? std::optional(ctx.port) : std::nullopt;
    auto task = project_task(project_dir, report_dir, ctx.state_root, p.port, launcher_port, ctx.vault_reads, ctx.keys,
                             ctx.settings, ctx.options, failed);
    runtime.spawn(counted(std::move(task), done), "project dashboard");
  }

  // By now the tasks are spawned, but that does not prove their ports are bound. An error line
  // from project_task can appear before or after this table.
  common::out_line(rule49());
  common::out_line("  All instances started:");
  const std::string scheme = display_scheme();
  for (const auto& p : settings.projects) {
    if (!p.is_enabled()) {
      common::out_line(fmt::format("    {:<20} (disabled)", p.name));
    } else {
      common::out_line(fmt::format("    {:<20} {}://localhost:{}", p.name, scheme, p.port));
    }
  }

  bool launcher_started = false;
  if (!launcher_on) {
    common::out_line(
        fmt::format("    Launcher:  skipped - port {} is taken by a project. Use --port <free> to enable.", ctx.port));
  } else {
    auto started = co_await launcher::start_launcher(runtime, ctx.state_root, ctx.port, ctx.vault_reads, ctx.keys,
                                                     ctx.settings, &app::run_dashboard);
    if (!started.ok()) {
      // A launcher that cannot start is only reported, because the project dashboards run without
      // it.
      common::out_line(fmt::format("    Launcher:  failed to start on {} - {}", ctx.port, started.error().to_string()));
    } else {
      runtime.spawn(counted(started->wait(), done), "launcher");
      launcher_started = true;
    }
  }
  common::out_line(rule49() + "\n");

  // Covers both a skipped launcher and one that failed to start. A running one gives up its slot
  // through counted() instead, so the slot is counted down once on either path.
  if (!launcher_started) done->count_down();
  // std::latch::wait blocks its thread, so it is handed to run_blocking; waiting right here could
  // hold up a runtime thread that the dashboards need. The lambda keeps its own share of the
  // latch.
  std::function<void()> wait_all = [done] { done->wait(); };
  co_await net::run_blocking(std::move(wait_all));
  // Nothing served at all is a failed start, not a clean end: a service manager restarts
  // on it and a script can tell.
  if (!launcher_started && failed->load() == enabled) co_return common::Error(std::string(kNothingServed));
  co_return common::ok_status();
}

}  // namespace

// context and settings are held by value in this coroutine's frame. The two functions below take
// them by reference, which holds because each is awaited to its end before this frame goes away.
net::Async<common::Status> serve(net::Runtime& runtime, const Cli& cli, ServeContext context,
                                 config::RunnerConfig settings) {
  app::register_follow_ups();
  if (cli.project_dir || settings.projects.empty()) {
    auto served = co_await serve_one(cli, context, settings);
    co_return served;
  }
  auto served = co_await serve_many(runtime, context, settings);
  co_return served;
}

}  // namespace cli
