#include "startup/startup.h"

#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>

#include "common/console.h"
#include "common/env.h"
#include "common/js_trim.h"
#include "config/paths.h"
#include "config/project_settings.h"
#include "config/runner_config_file.h"
#include "config/state_root.h"
#include "config/user_store.h"
#include "executor/child_groups.h"
#include "executor/shutdown.h"
#include "git/git_runner.h"
#include "release/pack_verify.h"
#include "secrets/keystore.h"
#include "setup/server.h"
#include "startup/clone.h"
#include "startup/migrate_storage.h"
#include "startup/rules.h"
#include "startup/secrets_import_command.h"
#include "startup/serve.h"
#include "startup/setup_wizard.h"
#include "startup/terminal_run.h"
#include "web/runtime.h"
#include "web/tls.h"

namespace startup {
namespace {

namespace fs = std::filesystem;

// In the state root's instance folder: the child groups of the serving process.
constexpr std::string_view kChildGroupsFile = "child-groups";

bool env_present(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

// The top of the git working tree that holds `dir` (the nearest folder, `dir` itself
// included, with a ".git" entry: a folder, or the file of a linked worktree), or nothing.
std::optional<fs::path> git_work_tree_of(const fs::path& dir) {
  for (fs::path at = dir;; at = at.parent_path()) {
    std::error_code ec;
    if (fs::exists(at / ".git", ec)) return at;
    if (at == at.parent_path()) return std::nullopt;
  }
}

std::optional<std::string> as_text(const std::optional<fs::path>& p) {
  if (!p) return std::nullopt;
  return p->string();
}

web::Async<void> main_task(web::Runtime& runtime, Cli cli, int& status) {
  try {
    auto outcome = co_await run(runtime, std::move(cli));
    if (outcome.ok()) {
      status = *outcome;
    } else {
      print_error(outcome.error());
      status = 1;
    }
  } catch (const std::exception& e) {
    console::err_line(std::string("Error: ") + e.what());
    status = 1;
  }
  runtime.stop();
}

}  // namespace

web::Async<common::Result<int>> run(web::Runtime& runtime, Cli cli) {
  // Before any child exists, in every mode: a clone runs git in a timed process group of
  // its own, which a signal to this process would otherwise leave running.
  executor::kill_timed_tasks_on_shutdown(runtime);
  cli.port = settle_port(cli.port, env_present, env::var);
  // Read once, before any git command runs: which transports clones and pulls may use.
  if (auto protocols = env::var(git::kProtocolPolicyEnv); protocols && !auth::js_is_blank(*protocols)) {
    git::set_allowed_protocols(std::string(auth::js_trim(*protocols)));
  }

  // Serving reads its limits before anything is touched, so a bad value stops the start
  // with nothing written.
  const bool serving = cli.serve && !cli.clone && !cli.secrets_import && !cli.migrate_storage;
  web::ServeOptions options;
  if (serving) {
    auto limits = web::with_limit_overrides(web::ServeOptions{}, env::var);
    if (!limits.ok()) co_return std::move(limits).error();
    options = *limits;
  }

  std::error_code ec;
  fs::path root = fs::current_path(ec);
  if (ec) co_return common::Error(ec.message());
  paths::migrate_runner_layout(root);
  auth::STATE_ROOT.set(root);
  root = auth::STATE_ROOT.get().value_or(root);
  // Before any child exists: a server keeps the record of its child groups in the state
  // root and ends the groups a killed predecessor left running; every mode gets the
  // keeper that ends this process's groups when it is killed.
  auto kept = executor::keep_child_groups(serving ? std::optional(paths::instance_dir(root, kChildGroupsFile))
                                                  : std::nullopt);
  if (!kept.ok()) {
    console::err_line("  " + kept.error().to_string());
  } else if (*kept > 0) {
    console::out_line("  Ended " + std::to_string(*kept) + " process group(s) left running by a previous server");
  }

  if (const auto first = auth::load_runner_config(root); first.secrets) {
    auth::set_env_files_default(first.secrets->env_files_default);
  }
  const bool terminal_run = !cli.serve && !cli.clone && !cli.secrets_import && !cli.migrate_storage;
  std::error_code keys_ec;
  const bool had_keys = fs::exists(root / paths::kKeysDir, keys_ec);
  secrets::init(root);
  // The state root is the folder the run starts in: started inside a project's checkout, the
  // instance's keys would land in that tree, one `git add .` away from a commit.
  if (terminal_run && !had_keys && fs::exists(root / paths::kKeysDir, keys_ec)) {
    if (const auto tree = git_work_tree_of(root)) {
      console::err_line("Warning: created " + (root / paths::kKeysDir).string() +
                        "/ (this instance's signing and encryption keys) inside the git working tree " +
                        tree->string() + "; keep it out of commits, or start from a folder outside the tree " +
                        "and name the project with --project-dir (and --report-dir).");
    }
  }

  if (cli.clone) {
    if (auto st = clone_project(root, *cli.clone, cli); !st.ok()) co_return std::move(st).error();
    co_return 0;
  }

  const auto settings = auth::load_runner_config(root);
  const auto* keys = secrets::KEYS.get();
  if (keys != nullptr && keys->generated && !settings.users.empty()) {
    console::out_line("  New installation keys - everyone will need to sign in again.");
    console::out_line("  Any previously stored credential (Git, Xray, secret env vars) must be re-entered.");
  }
  if (cli.secrets_import) {
    const fs::path project_dir = resolve_project_dir(cli, settings);
    co_return run_secrets_import(cli, root, project_dir, *cli.secrets_import, std::cin);
  }
  if (cli.migrate_storage) co_return migrate_storage(cli, root, settings);

  if (cli.serve) {
    if (auto st = tls::init(root, as_text(cli.tls_cert), as_text(cli.tls_key)); !st.ok()) {
      co_return std::move(st).error();
    }
    // Setup only ever creates the first account: an instance with users is served as it
    // is, with or without projects.
    if (settings.users.empty()) {
      setup::RoutesFactory routes = [](const fs::path& state_root, std::string token,
                                       std::function<void()> stop) -> common::Result<web::Handler> {
        return setup::router(state_root, std::move(token), std::move(stop));
      };
      auto st = co_await setup::run_setup_server(runtime, root, cli.port, std::move(routes));
      if (!st.ok()) co_return std::move(st).error();
    }
  }

  auth::migrate_admins_to_super_admin(root);
  auto current = auth::load_runner_config(root);
  if (!cli.serve) co_return run_in_terminal(cli, root, current);

  ServeContext context{root, cli.port, options};
  auto served = co_await serve(runtime, cli, std::move(context), std::move(current));
  if (!served.ok()) co_return std::move(served).error();
  co_return 0;
}

int main(int argc, const char* const* argv) {
  Cli cli = Cli::parse(argc, argv);
  if (cli.verify_pack) return release::verify_pack_command(*cli.verify_pack, std::cout, std::cerr);

  std::unique_ptr<web::Runtime> runtime;
  try {
    runtime = std::make_unique<web::Runtime>();
  } catch (const std::exception&) {
    console::err_line("Failed building the Runtime");
    return 1;
  }
  int status = 0;
  runtime->spawn(main_task(*runtime, std::move(cli), status), "start-up");
  runtime->wait();
  std::cout.flush();
  return status;
}

}  // namespace startup
