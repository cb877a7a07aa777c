#include "cli/startup.h"

#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>

#include "accounts/user_store.h"
#include "cli/clone.h"
#include "cli/migrate_storage.h"
#include "cli/rules.h"
#include "cli/secrets_import_command.h"
#include "cli/serve.h"
#include "cli/setup_wizard.h"
#include "cli/terminal_run.h"
#include "common/allocator.h"
#include "common/console.h"
#include "common/env.h"
#include "common/js_trim.h"
#include "config/paths.h"
#include "config/project_settings.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/state_root.h"
#include "executor/child_groups.h"
#include "executor/shutdown.h"
#include "git/git_runner.h"
#include "net/runtime.h"
#include "net/tls.h"
#include "release/pack_verify.h"
#include "secrets/keystore.h"
#include "setup/server.h"

namespace cli {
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

// The lines of what start-up ended of a previous server, or of why it could not keep the
// child groups.
void report_left_behind(const common::Result<executor::LeftBehind>& kept) {
  if (!kept.ok()) {
    common::err_line("  " + kept.error().to_string());
    return;
  }
  if (kept->groups > 0) {
    common::out_line("  Ended " + std::to_string(kept->groups) + " process group(s) left running by a previous server");
  }
  if (kept->processes > 0) {
    common::out_line("  Ended " + std::to_string(kept->processes) +
                     " process(es) left running by a previous server outside its groups");
  }
}

// The modes that serve HTTP; every other one is a command that runs to its end.
bool serves(const Cli& cli) { return cli.serve && !cli.clone && !cli.secrets_import && !cli.migrate_storage; }

net::Async<void> main_task(net::Runtime& runtime, Cli cli, int& status) {
  try {
    auto outcome = co_await run(runtime, std::move(cli));
    if (outcome.ok()) {
      status = *outcome;
    } else {
      print_error(outcome.error());
      status = 1;
    }
  } catch (const std::exception& e) {
    common::err_line(std::string("Error: ") + e.what());
    status = 1;
  }
  runtime.stop();
}

}  // namespace

net::Async<common::Result<int>> run(net::Runtime& runtime, Cli cli) {
  // Before any child exists, in every mode: a clone runs git in a timed process group of
  // its own, which a signal to this process would otherwise leave running.
  executor::kill_timed_tasks_on_shutdown(runtime);
  cli.port = settle_port(cli.port, env_present, common::var);
  // Read once, before any git command runs: which transports clones and pulls may use.
  if (auto protocols = common::var(git::kProtocolPolicyEnv); protocols && !common::js_is_blank(*protocols)) {
    git::set_allowed_protocols(std::string(common::js_trim(*protocols)));
  }

  // Serving reads its limits before anything is touched, so a bad value stops the start
  // with nothing written.
  const bool serving = serves(cli);
  net::ServeOptions options;
  if (serving) {
    auto limits = net::with_limit_overrides(net::ServeOptions{}, common::var);
    if (!limits.ok()) co_return std::move(limits).error();
    options = *limits;
  }

  std::error_code ec;
  fs::path root = fs::current_path(ec);
  if (ec) co_return common::Error(ec.message());
  config::migrate_runner_layout(root);
  config::STATE_ROOT.set(root);
  root = config::STATE_ROOT.get().value_or(root);
  // Before any child exists: a server keeps the record of its child groups in the state
  // root and ends the groups a killed predecessor left running, on a thread of its own
  // while start-up goes on (every start of a child waits for it); every mode gets the
  // keeper that ends this process's groups when it is killed.
  if (serving) {
    executor::keep_child_groups_aside(config::instance_dir(root, kChildGroupsFile), report_left_behind);
  } else {
    report_left_behind(executor::keep_child_groups(std::nullopt));
  }

  // The process's settings object, handed to every server of this process as the instance's
  // (the pointer owns nothing: the object lives as long as the process).
  const std::shared_ptr<config::Settings> instance(std::shared_ptr<void>(), &config::settings());
  if (const auto first = instance->load_runner_config(root); first.secrets) {
    config::set_env_files_default(first.secrets->env_files_default);
  }
  const bool terminal_run = !cli.serve && !cli.clone && !cli.secrets_import && !cli.migrate_storage;
  std::error_code keys_ec;
  const bool had_keys = fs::exists(root / config::kKeysDir, keys_ec);
  // The process's keys, set once here, and handed as the instance's to every server and
  // command of this process (the pointer owns nothing: the keys live as long as the process).
  const std::shared_ptr<const secrets::Keys> keys(std::shared_ptr<void>(), &secrets::init(root));
  // The state root is the folder the run starts in: started inside a project's checkout, the
  // instance's keys would land in that tree, one `git add .` away from a commit.
  if (terminal_run && !had_keys && fs::exists(root / config::kKeysDir, keys_ec)) {
    if (const auto tree = git_work_tree_of(root)) {
      common::err_line("Warning: created " + (root / config::kKeysDir).string() +
                       "/ (this instance's signing and encryption keys) inside the git working tree " + tree->string() +
                       "; keep it out of commits, or start from a folder outside the tree " +
                       "and name the project with --project-dir (and --report-dir).");
    }
  }

  if (cli.clone) {
    if (auto st = clone_project(root, *keys, *cli.clone, cli); !st.ok()) co_return std::move(st).error();
    co_return 0;
  }

  const auto settings = instance->load_runner_config(root);
  // The one Vault read cache of this process, shared by every server and command in it.
  const auto vault_reads = std::make_shared<secrets::VaultReads>();
  if (keys->generated && !settings.users.empty()) {
    common::out_line("  New installation keys - everyone will need to sign in again.");
    common::out_line("  Any previously stored credential (Git, Xray, secret env vars) must be re-entered.");
  }
  if (cli.secrets_import) {
    const fs::path project_dir = resolve_project_dir(cli, settings);
    co_return run_secrets_import(cli, root, project_dir, *cli.secrets_import, std::cin, *vault_reads, *keys);
  }
  if (cli.migrate_storage) co_return migrate_storage(cli, root, settings);

  if (cli.serve) {
    if (auto st = net::init(root, as_text(cli.tls_cert), as_text(cli.tls_key)); !st.ok()) {
      co_return std::move(st).error();
    }
    // Setup only ever creates the first account: an instance with users is served as it
    // is, with or without projects.
    if (settings.users.empty()) {
      cli::RoutesFactory routes = [keys, instance](const fs::path& state_root, std::string token,
                                                   std::function<void()> stop) -> common::Result<net::Handler> {
        return setup::router(state_root, keys, instance, std::move(token), std::move(stop));
      };
      auto st = co_await cli::run_setup_server(runtime, root, cli.port, std::move(routes));
      if (!st.ok()) co_return std::move(st).error();
    }
  }

  accounts::migrate_admins_to_super_admin(*instance, root);
  auto current = instance->load_runner_config(root);
  if (!cli.serve) co_return run_in_terminal(cli, root, current);

  ServeContext context{root, cli.port, options, vault_reads, keys, instance};
  auto served = co_await serve(runtime, cli, std::move(context), std::move(current));
  if (!served.ok()) co_return std::move(served).error();
  co_return 0;
}

int main(int argc, const char* const* argv) {
  Cli cli = Cli::parse(argc, argv);
  if (cli.verify_pack) return release::verify_pack_command(*cli.verify_pack, std::cout, std::cerr);

  // A command runs its work on one I/O thread and needs no more than one other (the
  // signal watch): a thread per CPU is for serving, and each costs a start and a join.
  net::Runtime::Options options;
  if (!serves(cli)) {
    options.io_threads = 2;
    // It ends once its work is done, so its heaps grow in large steps.
    (void)common::grow_heaps_in_large_steps();
  }
  std::unique_ptr<net::Runtime> runtime;
  try {
    runtime = std::make_unique<net::Runtime>(options);
  } catch (const std::exception&) {
    common::err_line("Failed building the Runtime");
    return 1;
  }
  int status = 0;
  runtime->spawn(main_task(*runtime, std::move(cli), status), "start-up");
  runtime->wait();
  std::cout.flush();
  return status;
}

}  // namespace cli
