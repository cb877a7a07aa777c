/*
 * Starts a git pull on request, runs it in the background and reports its progress. api_git_pull
 * does its checks and claims the progress record on the blocking pool, then submits run_pull_job
 * as a second piece of work and answers without waiting for it. The job sends its output through a
 * sink that appends to the record's log, which api_git_status reads. Once the pull succeeds, an
 * image build or pre-script that fails changes only the note or the log, not the success of the
 * pull.
 */
#include "project_repo/pull_job.h"

#include "adapters/adapters.h"
#include "adapters/pre_script_run.h"
#include "common/env.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/time_text.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "container/project_image.h"
#include "dashboard/app_state.h"
#include "dashboard/host_facts.h"
#include "dashboard/info_routes.h"
#include "executor/capabilities.h"
#include "git/repository.h"
#include "net/answer_bodies.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/runtime.h"
#include "project_repo/git_settings.h"
#include "project_repo/saved_credentials.h"
#include "runner/workspace.h"

common::Result<project_repo::GitPullBody> common::Decoder<project_repo::GitPullBody>::decode(const common::Json& v,
                                                                                             const common::Context& cx,
                                                                                             const std::string& path) {
  auto obj = common::Object::open(v, "GitPullBody", cx, path);
  if (!obj.ok()) return std::move(obj).error();
  project_repo::GitPullBody body;
  auto username = obj->optional<std::string>("username");
  if (!username.ok()) return std::move(username).error();
  auto password = obj->optional<std::string>("password");
  if (!password.ok()) return std::move(password).error();
  auto remember = obj->optional<bool>("remember");
  if (!remember.ok()) return std::move(remember).error();
  body.username = std::move(username).value();
  body.password = std::move(password).value();
  // A body without this field stores no credential; remembering has to be asked for.
  body.remember = remember->value_or(false);
  return body;
}

namespace project_repo {

using dashboard::GitState;
namespace {

using net::Response;

constexpr std::string_view kPullStarted = "Git pull started.";
constexpr std::string_view kPullRunning = "A pull is already in progress.";
constexpr std::string_view kRunActive = "Cannot pull while a run is in progress.";
constexpr std::string_view kNotEnabled = "Configure and enable the Git repository first.";
constexpr std::string_view kNoBranch = "No branch is configured.";

::git::LogSink progress_log(dashboard::AppState& state) {
  // The sink holds a reference to the state and must not outlive it; in run_pull_job the shared
  // pointer parameter keeps the state alive for the whole job.
  return [&state](std::string_view text) { state.git.with([&](GitState& g) { g.log.append(text); }); };
}

std::optional<std::string> var_or_none(const container::VarLookup& vars, const std::string& name) {
  // A lookup that holds no function answers none instead of being called.
  return vars ? vars(name) : std::nullopt;
}

std::optional<std::string> version_pin(const container::VarLookup& vars) {
  auto v = var_or_none(vars, "OMBRIX_RUNNER_VERSION");
  if (!v) return std::nullopt;
  // A value of only white space is no pin, and " 1.4.0 " gives "1.4.0".
  const std::string_view t = common::js_trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// `image`: the outcome of the image build of this pull, when one was attempted.
void run_pre_script_after_pull(const std::filesystem::path& project, const config::ProjectSettings& settings,
                               const container::VarLookup& vars, const ::git::LogSink& log,
                               const std::optional<container::ImageChoice>& image) {
  // The error_code overload reports a missing temp folder without throwing, so the fallback below
  // can take over.
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  auto workspace = runner::Workspace::create_in(base, "prescript");
  if (!workspace.ok()) {
    log("\nPre-script failed: " + workspace.error().headline() + "\n");
    return;
  }
  const container::SetupLog setup_log = [&log](const std::string& line) { log(line + "\n"); };
  // An outcome from this pull is handed over through the callback, even a failed one; without one,
  // for_run_with makes the choice itself.
  auto chosen = image
                    ? container::for_run_with(project, workspace->path(), setup_log, vars, [&image] { return *image; })
                    : container::for_run_with(project, workspace->path(), setup_log, vars);
  if (!chosen.ok()) {
    log("\nPre-script failed: " + chosen.error().headline() + "\n");
    return;  // the workspace folder goes with `workspace`
  }
  const executor::LineFn on_line = [&log](std::string_view line) { log(line); };
  // The result is looked at only after dispose(), so the executor is released when the script
  // fails too. An early return between the two would skip that.
  auto ran = adapters::run_pre_script(project, workspace->path(), settings.pre_script, std::nullopt, **chosen, on_line,
                                      adapters::kPreScriptLabel);
  (*chosen)->dispose();
  if (!ran.ok()) log("\n" + ran.error().headline() + "\n");
}

}  // namespace

ImageBuilder& image_builder() {
  // Created on first use and returned by reference, so an assignment through image_builder()
  // changes the builder for later pulls. That assignment takes no lock and must not overlap a
  // running job.
  static ImageBuilder builder = [](const std::filesystem::path& project, config::Runtime runtime,
                                   const std::optional<std::string>& pin, const ::git::LogSink& log) {
    return container::ensure_built_pinned(project, runtime, pin, [&log](std::string_view line) { log(line); });
  };
  return builder;
}

bool pull_builds(const container::VarLookup& vars) {
  return container::pull_builds([&vars](std::string_view name) { return var_or_none(vars, std::string(name)); });
}

std::optional<std::string> after_pull(const std::filesystem::path& project, const container::VarLookup& vars,
                                      const ::git::LogSink& log, dashboard::AppState& state) {
  std::optional<std::string> note;
  // Has several states: unset means no build was attempted, an error means the build failed, and a
  // success may still hold no image when none was needed. Only the unset state lets the pre-script
  // step choose an image afresh.
  std::optional<container::ImageChoice> image;
  if (pull_builds(vars)) {
    const config::Runtime runtime = adapters::adapter_for_project(project)->runtime();
    image = image_builder()(project, runtime, version_pin(vars), log);
    if (!image->ok()) {
      // A failed build becomes the note and not an error, so the caller still records the pull as
      // successful and the pre-script step below is still reached.
      note = std::string(kImageBuildFailed) + image->error().headline();
    } else if (**image) {
      note = "Built " + (**image)->tag;
    }
  }
  // Loaded after the pull, so the pre-script settings are those in force now, not those from when
  // the pull was requested.
  const auto settings = state.settings->load_velmora(project).project_settings;
  if (settings.pre_script_enabled && !settings.pre_script.empty() &&
      settings.pre_script_timing() == config::PreScriptWhen::kPull) {
    run_pre_script_after_pull(project, settings, vars, log, image);
  }
  return note;
}

void run_pull_job(std::shared_ptr<dashboard::AppState> state, std::string remote, std::string branch,
                  std::string env_pattern, config::GitAuth auth, std::optional<::git::HttpsCreds> creds) {
  const auto log = progress_log(*state);
  auto pulled = ::git::pull(*state->keys, state->project_dir, remote, branch, env_pattern, auth, creds, log);
  // Taken before the after-pull steps, so the recorded time is the end of the git work and does
  // not include an image build or a pre-script.
  const auto at = state->clock->wall();
  config::GitLastPull last;
  last.at = common::time_text::rfc3339_utc(at);
  std::string status;
  std::optional<std::string> progress_message;
  if (!pulled.ok()) {
    last.ok = false;
    last.message = pulled.error().headline();
    status = "error";
    progress_message = last.message;
  } else {
    const container::VarLookup vars = [](const std::string& name) { return common::var(name); };
    const auto note = after_pull(state->project_dir, vars, log, *state);
    last.ok = true;
    last.commit = pulled->hash;
    // The note wins over the commit subject in the stored record. Without a note, a commit "Fix
    // login" is stored as the last pull's message, while the progress message stays empty.
    if (note) {
      last.message = note;
    } else if (!pulled->subject.empty()) {
      last.message = pulled->subject;
    }
    status = "finished";
    progress_message = note;
  }
  {
    // The pull may have taken long, so the document is loaded again under the write lock and only
    // last_pull is replaced; settings saved meanwhile survive. If the git settings are gone or do
    // not read, the outcome is not stored, but the progress record below still ends.
    const auto write = state->settings->velmora_write(state->project_dir);
    config::Velmora doc = state->settings->load_velmora(state->project_dir);
    auto stored = stored_git(doc);
    if (stored.ok() && *stored) {
      config::GitConfig git = **stored;
      git.last_pull = last;
      put_git(doc, git);
      (void)state->settings->save_velmora(state->project_dir, doc);  // a failure is printed by the saver
    }
  }
  // Comes last, so the attempt to store the last pull is over before a reader can see the final
  // status. Until this runs the status stays "running" and new pulls are refused.
  state->git.with([&](GitState& g) {
    g.status = status;
    g.message = progress_message;
  });
}

net::Async<Response> api_git_pull(dashboard::Call<net::JsonObject<GitPullBody>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  // The call is captured by reference, which holds because the coroutine keeps it in its frame
  // until the awaited work is done.
  auto work = [state, &call, input = std::move(call.body.value)]() -> Response {
    const config::User& caller = call.caller;
    if (!dashboard::host_facts().git_available())
      return net::SimpleResponse{false, std::string(executor::kGitMissing)}.to_response(400);
    auto stored = stored_git(state->settings->load_velmora(state->project_dir));
    if (!stored.ok()) return net::Refusal::internal(stored.error().to_string()).to_response();
    if (!*stored || !(*stored)->enabled) return net::SimpleResponse{false, std::string(kNotEnabled)}.to_response(400);
    const config::GitConfig git = **stored;
    if (common::js_trim(git.branch).empty()) return net::SimpleResponse{false, std::string(kNoBranch)}.to_response(400);
    const auto refused = state->git.with([&](GitState& g) -> std::optional<std::string_view> {
      if (g.status == "running") return kPullRunning;
      if (state->any_run_active()) return kRunActive;
      // From here the claim must be ended, by the job or by the branch that handles a failed
      // submission; a record left at "running" would answer later pulls with 409. Log and message
      // are cleared so that the last pull's output does not mix with this one.
      g.status = "running";
      g.log.clear();
      g.message.reset();
      return std::nullopt;
    });
    if (refused) return net::SimpleResponse{false, std::string(*refused)}.to_response(409);

    std::optional<::git::HttpsCreds> creds;
    // SSH authentication uses no HTTPS credential, so a user name or password in the body is
    // ignored for it.
    if (!git.auth.is_ssh()) {
      creds =
          resolve_https_creds(*state, caller.username, git.allow_remember_credentials, input.username, input.password);
      // Only a password typed into this request is stored; one that came from the saved
      // credentials is not written again.
      if (git.allow_remember_credentials && input.remember && input.password && !input.password->empty()) {
        remember_https_creds(*state, caller.username, input.username, *input.password);
      }
    }
    // The job outlives this request, so it captures copies and nothing from the call. The env-file
    // pattern is read now, before the job is queued.
    std::function<void()> job = [state, remote = git.remote, branch = git.branch,
                                 pattern = env_pattern(*state->settings, state->project_dir), auth = git.auth,
                                 creds]() { run_pull_job(state, remote, branch, pattern, auth, creds); };
    net::Runtime* runtime = net::Runtime::current();
    if (runtime == nullptr || !runtime->submit_blocking(std::move(job))) {
      // No job will run to end the claim made above, so it is ended here and another pull can be
      // tried.
      state->git.with([](GitState& g) {
        g.status = "error";
        g.message = "The pull could not be started.";
      });
      return net::Refusal::status(500).to_response();
    }
    return net::SimpleResponse{true, std::string(kPullStarted)}.to_response();
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

net::Async<Response> api_git_status(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto work = [state]() -> Response {
    // Working from one copy, the body is built without keeping the job's log appends waiting.
    const GitState copy = state->git.get();
    common::Json body = common::Json::object();
    body["status"] = copy.status;
    body["log"] = copy.log;
    if (copy.message) body["message"] = *copy.message;
    return Response::json(200, common::compact(body));
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

}  // namespace project_repo
