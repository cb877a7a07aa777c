/*
 * Clones a git repository into the launcher's folder and registers it as a project. plan_clone
 * settles name, destination and credentials before git runs, so bad input is refused with nothing
 * on disk. The clone then runs on the blocking pool and reports through a shared CloneRun, which
 * the handler reads once the job is done. After a successful clone the handler finds the project
 * root, checks the caller again and creates the project; from there it either records the remote
 * or removes the checkout.
 */
#include "launcher/clone.h"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "adapters/adapters.h"
#include "common/console.h"
#include "common/js_trim.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "config/git_config.h"
#include "config/paths.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "executor/capabilities.h"
#include "executor/capture.h"
#include "executor/local_process.h"
#include "git/repository.h"
#include "launcher/projects.h"
#include "net/blocking.h"
#include "net/json_extract.h"

OMBRIX_FIELDS(launcher::CloneProjectRequest,
              std::make_tuple(field("git_url", &R::git_url, kRequired), field("name", &R::name),
                              field("branch", &R::branch), field("subdir", &R::subdir), field("port", &R::port),
                              field("runtime", &R::runtime), field("username", &R::username),
                              field("password", &R::password)));
OMBRIX_TS_BODY(launcher::CloneProjectRequest, ProjectClone);

namespace launcher {
namespace {

constexpr std::string_view kUrlRequired = "Repository URL is required.";
constexpr std::string_view kNoInstanceKey =
    "This is an SSH URL, but no instance SSH key has been generated yet. Generate one and add it to the "
    "repository as a deploy key.";
constexpr std::string_view kCloneTaskFailed = "Clone task failed: ";

namespace fs = std::filesystem;

constexpr std::chrono::seconds kBranchQueryLimit{30};

// Everything the clone needs, settled before git runs.
struct ClonePlan {
  std::string remote;  // trimmed, without user information
  std::string name;
  std::string branch;
  fs::path destination;
  config::GitAuth auth;
  std::optional<git::HttpsCreds> creds;
};

using Planned = common::Result<ClonePlan, net::Response>;

Planned plan_clone(const LauncherState& state, const CloneProjectRequest& body) {
  if (!executor::is_git_available()) return err(400, executor::kGitMissing);
  const std::string_view address = common::js_trim(body.git_url);
  if (address.empty()) return err(400, kUrlRequired);
  if (auto refused = git::transport_refusal(address)) return err(400, *refused);
  // Splits credentials off the address first, so neither the recorded remote nor the derived name
  // can contain them.
  git::SplitRemote split = git::split_userinfo(address);

  ClonePlan plan;
  plan.remote = std::move(split.remote);
  const std::string given = body.name ? std::string(common::js_trim(*body.name)) : std::string();
  plan.name = given.empty() ? derived_project_name(plan.remote) : given;
  // Applies to derived names as well, and must precede the next line, where the name becomes part
  // of a path.
  if (!name_is_valid(plan.name)) return err(400, kNameRule);
  plan.destination = git::checkout_dir(state.root, plan.name);
  plan.branch = body.branch.value_or("");
  // The password decides: with one, the body's credentials replace those in the URL; a username
  // without a password is ignored and the URL's are used.
  if (body.password) {
    plan.creds = git::HttpsCreds{body.username.value_or(""), *body.password};
  } else {
    plan.creds = std::move(split.creds);
  }

  const config::RunnerConfig settings = state.settings->load_runner_config(state.root);
  if (git::is_ssh_url(plan.remote)) {
    if (!settings.ssh_key) return err(400, kNoInstanceKey);
    plan.auth = config::GitAuth::instance_key(*settings.ssh_key);
  } else {
    plan.auth = config::GitAuth::https();
  }
  return plan;
}

// What the clone job hands back: the clone's outcome and everything git reported.
struct CloneRun {
  // Empty until git::clone has returned; the inner result then tells whether the clone worked.
  std::optional<common::Result<std::string>> outcome;
  std::string output;
  std::string crash;  // the job's own failure, when it threw
};

void remove_checkout(const fs::path& dir) { git::remove_quietly(dir); }

// Records the repository as the project's git remote in its settings document.
void record_remote(config::Settings& settings, const fs::path& root, const fs::path& project, const ClonePlan& plan) {
  // Asks the checkout which branch it is on, because the request may have named none; the
  // requested name is only the fallback.
  const config::GitConfig git =
      config::GitConfig::cloned(plan.remote, read_current_branch(project).value_or(plan.branch), plan.auth);
  const fs::path dir = config::node_resolve(project);
  // Spans load and save, so the git section is put into the current document and its other
  // sections survive.
  auto lock = settings.velmora_write_in(root, dir);
  config::Velmora doc = settings.load_velmora_in(root, dir);
  doc.git = to_json(git);
  (void)settings.save_velmora_in(root, dir, doc);  // a failed write is printed by the saver
}

}  // namespace

// Takes the last path part. Trailing slashes go first, or the cut would leave nothing; the colon
// covers the short SSH form. "git@host:app.git/" becomes "git@host:app.git", then "app.git", then
// "app".
std::string derived_project_name(std::string_view address) {
  std::string_view rest = address;
  while (rest.ends_with('/')) rest.remove_suffix(1);
  if (const auto cut = rest.find_last_of("/:"); cut != std::string_view::npos) rest.remove_prefix(cut + 1);
  while (rest.ends_with(".git")) rest.remove_suffix(4);
  return std::string(rest);
}

std::optional<std::string> read_current_branch(const fs::path& folder) {
  executor::TaskSpec spec("git", folder);
  spec.add_args({"rev-parse", "--abbrev-ref", "HEAD"});
  spec.timeout = kBranchQueryLimit;
  auto ran = executor::run_capturing(executor::LocalProcess{}, spec);
  if (!ran.ok() || !ran->outcome.success) return std::nullopt;
  const std::string branch(common::js_trim(ran->output));
  // git prints "HEAD" when no branch is checked out, which is not a branch name to record.
  if (branch.empty() || branch == "HEAD") return std::nullopt;
  return branch;
}

net::Async<net::Response> api_clone_project(LauncherCall<net::JsonObject<CloneProjectRequest>> call) {
  // Both references stay valid across the suspensions below, because the call is taken by value
  // and lives in the coroutine's frame.
  const StatePtr& state = call.state;
  const CloneProjectRequest& input = call.body.value;

  Planned planned = plan_clone(*state, input);
  if (!planned.ok()) co_return std::move(planned).error();
  auto plan = std::make_shared<const ClonePlan>(std::move(planned).value());

  // Shared between the job's thread and this coroutine, so neither depends on the other's
  // lifetime.
  auto run = std::make_shared<CloneRun>();
  auto output_mu = std::make_shared<std::mutex>();
  std::function<void()> clone_job = [plan, run, output_mu, keys = state->keys] {
    // Exceptions end here as text, so the handler can put the reason into its answer.
    try {
      const git::LogSink log = [run, output_mu](std::string_view text) {
        std::lock_guard lock(*output_mu);
        run->output.append(text);
      };
      run->outcome.emplace(
          git::clone(*keys, plan->remote, plan->branch, plan->destination, plan->auth, plan->creds, log));
    } catch (const std::exception& e) {
      run->crash = e.what();
    } catch (...) {
      run->crash = "unknown error";
    }
  };
  const bool finished = co_await net::run_blocking(std::move(clone_job));
  // Covers a job that never ran and one that threw; in both cases there is no outcome to read, and
  // the crash text, if present, is the better reason.
  if (!finished || !run->outcome) {
    const std::string why = !run->crash.empty() ? run->crash : std::string("the blocking pool did not run it");
    co_return err(500, std::string(kCloneTaskFailed) + why);
  }
  if (!run->outcome->ok()) {
    const std::string message = run->outcome->error().to_string();
    // git's full output goes to the console only; the client gets the error message.
    common::err_text(fmt::format("  [clone] failed: {}\n{}\n", message, run->output));
    co_return err(400, message);
  }

  // The checkout exists from here on, so each failure below has to remove it. The whole
  // destination goes, not just the subfolder chosen as root.
  auto root = git::resolve_project_root(plan->destination, input.subdir);
  if (!root.ok()) {
    remove_checkout(plan->destination);
    co_return err(400, root.error().to_string());
  }
  std::optional<std::string> runtime = input.runtime;
  // Looks at the resolved root, so with a subdir the runtime is that of the subproject.
  if (!runtime) runtime = adapters::detect_runtime(*root);

  // The clone took a while: the project is registered only if the caller is still let
  // through now (a refusal is the answer, and the checkout is removed).
  auto still = call.recheck();
  net::Response created =
      still.ok() ? create_project(state, CreateProjectRequest{plan->name, root->string(), input.port, runtime})
                 : std::move(still).error();
  // A refusal by the recheck lands in the other branch too, as its status is not 2xx. The remote
  // is recorded only for a project that was really created.
  if (created.status >= 200 && created.status < 300) {
    record_remote(*state->settings, state->root, *root, *plan);
  } else {
    remove_checkout(plan->destination);
  }
  co_return created;
}

}  // namespace launcher
