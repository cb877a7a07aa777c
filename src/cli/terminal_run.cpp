#include "cli/terminal_run.h"

#include <future>
#include <memory>
#include <mutex>
#include <type_traits>
#include <variant>
#include <vector>

#include "adapters/adapters.h"
#include "adapters/terminal.h"
#include "cli/rules.h"
#include "common/console.h"
#include "common/file_names.h"
#include "report/step_report.h"
#include "runner/run_redaction.h"
#include "runner/workspace.h"
#include "storage/storage.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

using OpenedStorage = common::Result<std::unique_ptr<storage::RunStorage>>;

// What is in a report folder before its storage is opened.
struct ReportDirBefore {
  bool folder = false;
  bool database = false;

  static ReportDirBefore of(const fs::path& report_dir) {
    std::error_code ec;
    ReportDirBefore before;
    // A folder that cannot be looked at counts as there: nothing of it is taken away.
    before.folder = fs::exists(report_dir, ec) || ec;
    before.database = fs::exists(common::database(report_dir), ec) || ec;
    return before;
  }
};

// The storage was opened for a run that then ended before it was stored: the database
// and the folder that the opening made are taken away again, the database only while it
// holds no run, the folder only when nothing else is in it.
void discard_unused_storage(const fs::path& report_dir, const ReportDirBefore& before, OpenedStorage opened) {
  std::error_code ec;
  if (opened.ok() && !before.database) {
    auto runs = (*opened)->load_run_summaries();
    if (!runs.ok() || !runs->empty()) return;
    opened->reset();
    for (const std::string_view name : {common::kDatabase, common::kDatabaseWal, common::kDatabaseShm}) {
      fs::remove(report_dir / name, ec);
    }
  }
  if (!before.folder) fs::remove(report_dir, ec);
}

// A terminal run is its process's one command: the run it stored is left for the end of
// the process, when the system takes back all of the process's memory at once, where
// freeing its report piece by piece costs some 0.2 ms for every thousand tests. (Runs
// made in a process that goes on, such as a test's, are kept until it ends.)
void leave_to_process_end(report::SavedRun run) {
  static std::mutex mu;
  static auto* const left = new std::vector<std::unique_ptr<report::SavedRun>>();
  std::lock_guard<std::mutex> hold(mu);
  left->push_back(std::make_unique<report::SavedRun>(std::move(run)));
}

}  // namespace

runner::RunConfig build_run_config(const Cli& cli, fs::path project_dir, fs::path work_dir, runner::EnvVars env) {
  runner::RunConfig config;
  config.files = cli.files;
  config.project_dir = std::move(project_dir);
  config.out_dir = std::move(work_dir);
  // The browser choice reaches Playwright as its project selection.
  config.projects = cli.browser;
  config.grep = cli.grep;
  config.config = cli.config;
  config.script = cli.script;
  config.workers = cli.workers;
  config.retries = cli.retries;
  config.env = std::move(env);
  config.headed = cli.headed;
  config.debug = cli.debug;
  config.update_snapshots = cli.update_snapshots;
  return config;
}

common::Result<int> run_in_terminal(const Cli& cli, const fs::path& state_root, const config::RunnerConfig& settings) {
  const fs::path project_dir = resolve_project_dir(cli, settings);
  const fs::path report_dir = resolve_report_dir(cli, project_dir, state_root, settings);
  common::out_line(rule48());
  common::out_line("  OMBRIX");
  common::out_line(rule49());
  common::out_line("  Project dir: " + project_dir.string());
  common::out_line("  Report dir:  " + report_dir.string() + "\n");

  const config::Runtime runtime = adapters::adapter_for_project(project_dir)->runtime();

  common::out_line("[1/4] Checking prerequisites...");
  if (runtime == config::Runtime::kNode) {
    if (auto st = adapters::check_node(); !st.ok()) return std::move(st).error();
  }
  if (!cli.skip_setup) {
    if (auto st = adapters::ensure_setup(project_dir); !st.ok()) return std::move(st).error();
  }
  common::out_line("  OK\n");

  common::out_line("[2/4] Loading environment...");
  const std::string pattern = runner::env_pattern(project_dir);
  auto env = adapters::load_env_files(project_dir, cli.env, pattern);
  if (!env.ok()) return std::move(env).error();
  if (env->empty()) common::out_line("  No .env files found\n");
  (*env)["OMBRIX_ENV"] = runner::ombrix_env_value(true, cli.env);

  auto workspace = runner::Workspace::create("cli");
  if (!workspace.ok()) return std::move(workspace).error();
  const runner::RunConfig config = build_run_config(cli, project_dir, workspace->path(), std::move(*env));

  if (cli.list) {
    common::out_line("[3/4] Listing tests...\n");
    if (auto st = adapters::list_tests(config); !st.ok()) return std::move(st).error();
    return 0;
  }
  if (cli.ui) {
    if (runtime == config::Runtime::kPython) refuse(1, "--ui is Playwright-for-Node only; pytest has no UI mode.");
    common::out_line("[3/4] Opening UI...\n");
    if (auto st = adapters::open_ui(config); !st.ok()) return std::move(st).error();
    return 0;
  }
  common::out_line("[3/4] Running tests...");
  // The storage is opened (a new file laid out, an existing one's schema checked) on a
  // thread of its own while the tests run and their report is read; where no thread can
  // be started, it is opened when it is needed, as before.
  const bool sqlite = settings.storage != config::StorageBackend::kFiles;
  const ReportDirBefore before = ReportDirBefore::of(report_dir);
  auto opening = std::async(std::launch::async | std::launch::deferred, [&report_dir, sqlite] {
    return storage::create_storage(report_dir, sqlite, common::real_clock(), storage::StorageUse::kOneCommand);
  });
  auto report = adapters::run_tests(config);
  if (!report.ok()) {
    discard_unused_storage(report_dir, before, opening.get());
    return std::move(report).error();
  }

  std::visit([](const auto& r) { report::display_report(r); }, *report);

  common::out_line("\n[4/4] Saving results...");
  auto storage = opening.get();
  if (!storage.ok()) return std::move(storage).error();
  const bool failed = adapters::stats_of(*report).unexpected > 0;
  // A tree is moved in, so that it is held once while it is stored; a flat report is
  // stored as it is, test by test.
  auto saved = std::visit(
      [&](auto& r) {
        if constexpr (std::is_same_v<std::decay_t<decltype(r)>, report::Report>) {
          return storage::persist_cli_result(**storage, project_dir, workspace->path(), std::move(r), cli.env,
                                             cli.script);
        } else {
          return storage::persist_cli_result(**storage, project_dir, workspace->path(), r, cli.env, cli.script);
        }
      },
      *report);
  if (!saved.ok()) return std::move(saved).error();
  // A terminal run has no secrets of a workflow to mask; its folder is closed to others
  // as every run folder is.
  if (auto run_dir = (*storage)->run_dir(saved->id)) runner::seal_run_folder(secrets::Redactor(), *run_dir);

  common::out_line("  Saved: " + report_dir.string() + "/" + saved->id);
  common::out_line("  View dashboard: " + std::string(kProgramName) + " --serve --project-dir " + project_dir.string() +
                   "\n");
  leave_to_process_end(std::move(*saved));
  return failed ? 1 : 0;
}

}  // namespace cli
