/*
 * Runs a git pull as a background job and reports it through the shared state->git. The pull route
 * checks the caller and the settings, claims the job by setting the status to "running", and hands
 * run_pull_job to the runtime. The job pulls, then on success may build the image and run the
 * pre-script, stores the outcome in the project's settings, and last sets "finished" or "error".
 * The status route reads the same state, so a client can follow the log while the job works.
 */
#include "gitsync/pull_job.h"

#include "common/env.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/time_text.h"
#include "config/velmora_file.h"
#include "executor/container/project_image.h"
#include "executor/adapters/adapters.h"
#include "executor/adapters/pre_script_run.h"
#include "executor/runner/workspace.h"
#include "git/repository.h"
#include "gitsync/git_settings.h"
#include "gitsync/saved_credentials.h"
#include "web/answer_bodies.h"
#include "web/blocking.h"
#include "web/host_facts.h"
#include "web/info_routes.h"
#include "web/json_extract.h"
#include "web/runtime.h"

// Stops at the first field that gives an error. A missing username or password stays an empty
// optional, which resolve_https_creds tells apart from typed text; a missing remember counts as
// false.
common::Result<routes::git::GitPullBody> record::Decoder<routes::git::GitPullBody>::decode(
    const common::Json& v, const record::Context& cx, const std::string& path) {
  auto obj = record::Object::open(v, "GitPullBody", cx, path);
  if (!obj.ok()) return std::move(obj).error();
  routes::git::GitPullBody body;
  auto username = obj->optional<std::string>("username");
  if (!username.ok()) return std::move(username).error();
  auto password = obj->optional<std::string>("password");
  if (!password.ok()) return std::move(password).error();
  auto remember = obj->optional<bool>("remember");
  if (!remember.ok()) return std::move(remember).error();
  body.username = std::move(username).value();
  body.password = std::move(password).value();
  body.remember = remember->value_or(false);
  return body;
}

namespace routes::git {
namespace {

using web::Response;

::git::LogSink progress_log(web::AppState& state) {
  // Holds the state by reference, so the sink must not outlive it; run_pull_job keeps a shared_ptr
  // for as long as it uses the sink. Text is appended as it arrives, so a status request during
  // the pull sees the log so far.
  return [&state](std::string_view text) {
    state.git.with([&](GitState& g) { g.log.append(text); });
  };
}

// Calling an empty std::function throws, so a lookup that was not set counts as one that finds no
// variable.
std::optional<std::string> var_or_none(const executor::VarLookup& vars, const std::string& name) {
  return vars ? vars(name) : std::nullopt;
}

// A variable that is unset or holds only white space means no pin; " 1.2 " becomes "1.2".
std::optional<std::string> version_pin(const executor::VarLookup& vars) {
  auto v = var_or_none(vars, "OMBRIX_RUNNER_VERSION");
  if (!v) return std::nullopt;
  const std::string_view t = auth::js_trim(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// `image`: the outcome of the image build of this pull, when one was attempted.
void run_pre_script_after_pull(const std::filesystem::path& project, const auth::ProjectSettings& settings,
                               const executor::VarLookup& vars, const ::git::LogSink& log,
                               const std::optional<executor::image::ImageChoice>& image) {
  // The error_code overload does not throw; if the system names no temporary folder, /tmp is used.
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  auto workspace = runner::Workspace::create_in(base, "prescript");
  if (!workspace.ok()) {
    // Failures in this function only go to the log. It returns nothing, so a pull that worked
    // still counts as done when its pre-script fails.
    log("\nPre-script failed: " + workspace.error().headline() + "\n");
    return;
  }
  const executor::SetupLog setup_log = [&log](const std::string& line) { log(line + "\n"); };
  // When this pull tried a build, its result, good or bad, is handed over through the callback, so
  // the script runs against that outcome. Without a build, for_run_with gets no callback and makes
  // its own choice.
  auto chosen = image ? executor::for_run_with(project, workspace->path(), setup_log, vars,
                                               [&image] { return *image; })
                      : executor::for_run_with(project, workspace->path(), setup_log, vars);
  if (!chosen.ok()) {
    log("\nPre-script failed: " + chosen.error().headline() + "\n");
    return;  // the workspace folder goes with `workspace`
  }
  const executor::LineFn on_line = [&log](std::string_view line) { log(line); };
  auto ran = runner::run_pre_script(project, workspace->path(), settings.pre_script, std::nullopt, **chosen, on_line,
                                    runner::kPreScriptLabel);
  (*chosen)->dispose();
  // The executor is disposed of before this test, so that happens whether the script worked or
  // not.
  if (!ran.ok()) log("\n" + ran.error().headline() + "\n");
}

}  // namespace

// Returns a reference to the one stored builder, so assigning to the result replaces it for later
// pulls. The default forwards to ensure_built_pinned and sends its lines to the pull log.
ImageBuilder& image_builder() {
  static ImageBuilder builder = [](const std::filesystem::path& project, const std::string& runtime,
                                   const std::optional<std::string>& pin,
                                   const ::git::LogSink& log) {
    return executor::image::ensure_built_pinned(project, runtime, pin, [&log](std::string_view line) { log(line); });
  };
  return builder;
}

bool pull_builds(const executor::VarLookup& vars) {
  return executor::image::pull_builds([&vars](std::string_view name) { return var_or_none(vars, std::string(name)); });
}

// The image comes first because the pre-script is given its result. The returned note tells how
// the build went; it is empty when no build was tried or the build gave no image.
std::optional<std::string> after_pull(const std::filesystem::path& project, const executor::VarLookup& vars,
                                      const ::git::LogSink& log, web::AppState&) {
  std::optional<std::string> note;
  std::optional<executor::image::ImageChoice> image;
  if (pull_builds(vars)) {
    const std::string runtime = adapters::adapter_for_project(project)->runtime();
    image = image_builder()(project, runtime, version_pin(vars), log);
    // The choice has three outcomes: an error, an image, or a success without an image, which
    // leaves no note. An error does not end the function, so the pre-script step below is still
    // reached.
    if (!image->ok()) {
      note = std::string(kImageBuildFailed) + image->error().headline();
    } else if (**image) {
      note = "Built " + (**image)->tag;
    }
  }
  // Loaded after the pull and the build, so the script settings are those in force at this moment.
  const auto settings = auth::load_velmora(project).project_settings;
  if (settings.pre_script_enabled && !settings.pre_script.empty() && settings.pre_script_timing() == auth::PreScriptWhen::kPull) {
    run_pre_script_after_pull(project, settings, vars, log, image);
  }
  return note;
}

// Takes its arguments by value because it runs on after the request that started it has been
// answered; the shared_ptr keeps the state alive until the end.
void run_pull_job(std::shared_ptr<web::AppState> state, std::string remote, std::string branch,
                  std::string env_pattern, auth::GitAuth auth, std::optional<::git::HttpsCreds> creds) {
  const auto log = progress_log(*state);
  auto pulled = ::git::pull(state->project_dir, remote, branch, env_pattern, auth, creds, log);
  // Taken right after the pull, so the recorded time leaves out the image build and the
  // pre-script.
  const auto at = state->clock->wall();
  auth::GitLastPull last;
  last.at = time_text::rfc3339_utc(at);
  std::string status;
  std::optional<std::string> progress_message;
  if (!pulled.ok()) {
    last.ok = false;
    last.message = pulled.error().headline();
    status = "error";
    progress_message = last.message;
  } else {
    const executor::VarLookup vars = [](const std::string& name) { return env::var(name); };
    const auto note = after_pull(state->project_dir, vars, log, *state);
    // Stays true when the note reports a failed build, as the pull itself worked. The stored
    // message is the note if there is one, otherwise the commit's subject.
    last.ok = true;
    last.commit = pulled->hash;
    if (note) {
      last.message = note;
    } else if (!pulled->subject.empty()) {
      last.message = pulled->subject;
    }
    status = "finished";
    // Only the note goes to the live status; with no note it carries no message, though the stored
    // record may hold the commit's subject.
    progress_message = note;
  }
  {
    // The document is loaded again under the write lock because settings may have been saved
    // during the pull. Only last_pull is replaced, which keeps such changes. The block ends here
    // so that the lock is released before the status changes.
    const auto write = auth::velmora_write(state->project_dir);
    auth::Velmora doc = auth::load_velmora(state->project_dir);
    auto stored = stored_git(doc);
    // If the git settings were removed or no longer read, the outcome is not stored, but the live
    // status below still gets it.
    if (stored.ok() && *stored) {
      auth::GitConfig git = **stored;
      git.last_pull = last;
      put_git(doc, git);
      (void)auth::save_velmora(state->project_dir, doc);  // a failure is printed by the saver
    }
  }
  // Must come last: while the status is "running" the route refuses another pull, and a client
  // that sees "finished" can expect the save to have been tried already.
  state->git.with([&](GitState& g) {
    g.status = status;
    g.message = progress_message;
  });
}

web::Async<Response> api_git_pull(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams) {
  auto body = web::JsonObject<GitPullBody>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  auto work = [state, headers = std::move(request.headers), input = std::move(body->value)]() -> Response {
    auto caller = require_git_admin(*state, headers);
    if (!caller.ok()) return caller.error().to_response();
    if (!web::host_facts().git_available()) return web::SimpleResponse{false, std::string(kGitMissing)}.to_response(400);
    auto stored = stored_git(auth::load_velmora(state->project_dir));
    if (!stored.ok()) return web::Refusal::internal(stored.error().to_string()).to_response();
    if (!*stored || !(*stored)->enabled) return web::SimpleResponse{false, std::string(kNotEnabled)}.to_response(400);
    const auth::GitConfig git = **stored;
    if (auth::js_trim(git.branch).empty()) return web::SimpleResponse{false, std::string(kNoBranch)}.to_response(400);
    // Test and claim happen in one locked step. Were they apart, two requests could both find the
    // job idle and both start a pull; here the second gets kPullRunning and a 409.
    const auto refused = state->git.with([&](GitState& g) -> std::optional<std::string_view> {
      if (g.status == "running") return kPullRunning;
      if (state->any_run_active()) return kRunActive;
      g.status = "running";
      g.log.clear();
      g.message.reset();
      return std::nullopt;
    });
    if (refused) return web::SimpleResponse{false, std::string(*refused)}.to_response(409);

    std::optional<::git::HttpsCreds> creds;
    if (!git.auth.is_ssh()) {
      // A typed password wins over a saved one. SSH pulls skip this block and leave creds empty.
      creds = resolve_https_creds(*state, caller->username, git.allow_remember_credentials, input.username,
                                  input.password);
      // Saves only a password typed in this request, so a pull that uses the saved login does not
      // rewrite it. This happens before the job is submitted and does not wait for the pull's
      // outcome.
      if (git.allow_remember_credentials && input.remember && input.password && !input.password->empty()) {
        remember_https_creds(*state, caller->username, input.username, *input.password);
      }
    }
    // Captures copies, since this handler's locals are gone by the time the job runs.
    std::function<void()> job = [state, remote = git.remote, branch = git.branch,
                                 pattern = env_pattern(state->project_dir), auth = git.auth, creds]() {
      run_pull_job(state, remote, branch, pattern, auth, creds);
    };
    web::Runtime* runtime = web::Runtime::current();
    // No job will run to reset the status in this case. Left at "running", it would make every
    // later pull answer 409.
    if (runtime == nullptr || !runtime->submit_blocking(std::move(job))) {
      state->git.with([](GitState& g) {
        g.status = "error";
        g.message = "The pull could not be started.";
      });
      return web::Refusal::status(500).to_response();
    }
    return web::SimpleResponse{true, std::string(kPullStarted)}.to_response();
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_git_status(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams) {
  auto work = [state, headers = std::move(request.headers)]() -> Response {
    auto caller = require_git_admin(*state, headers);
    if (!caller.ok()) return caller.error().to_response();
    // Works on a copy, so the JSON is built without holding up the job's log writes.
    const GitState copy = state->git.get();
    common::Json body = common::Json::object();
    body["status"] = copy.status;
    body["log"] = copy.log;
    // The key is left out when there is no message, rather than sent as null.
    if (copy.message) body["message"] = *copy.message;
    return Response::json(200, json_text::compact(body));
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

}  // namespace routes::git
