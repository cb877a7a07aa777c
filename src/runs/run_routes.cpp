/*
 * Serves the run routes from three pieces of shared state: the run slots, the waiting queue and
 * the one run state the status shows. A start request is normalised and checked, then either takes
 * a slot and goes to the run body, or joins the capped queue when no slot is free. Cancel and
 * clear touch only waiting entries, test the caller's right under the queue lock, and save once it
 * is released.
 */
#include "runs/run_routes.h"

#include <fmt/format.h>

#include "common/json_write.h"
#include "common/record_shape.h"
#include "common/record_table.h"
#include "common/time_text.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "net/answer_bodies.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/query.h"
#include "runner/env_files.h"
#include "runs/run_body.h"

// The first seven fields are written as null when empty; the two marked kOmitEmpty lose their key
// instead. An outer workflow_name holding an empty inner one is therefore written as null.
OMBRIX_WRITTEN_FIELDS(runs::RunStatusResponse,
                      std::make_tuple(field("status", &R::status), field("env", &R::env),
                                      field("elapsed_secs", &R::elapsed_secs), field("run_id", &R::run_id),
                                      field("success", &R::success), field("log", &R::log), field("error", &R::error),
                                      field("workflow_name", &R::workflow_name, kOmitEmpty),
                                      field("at_capacity", &R::at_capacity, kOmitEmpty)));
OMBRIX_TS_ANSWER(runs::RunStatusResponse, RunStatusResponse);

namespace runs {
namespace {

constexpr std::string_view kManualIdPrefix = "manual_";
constexpr std::string_view kQueuedIdFormat = "%Y%m%d%H%M%S%3f";
constexpr std::string_view kConfigRequired = "Config file is required.";
constexpr std::string_view kAlreadyQueued = "This workflow+config+project+env is already in the queue.";

using dashboard::AppState;
using net::Response;

Response json_answer(std::uint16_t status, const common::Json& j) { return Response::json(status, common::compact(j)); }
Response answer(std::uint16_t status, const RunStatusResponse& r) { return json_answer(status, to_json(r)); }

void drop_empty(std::optional<std::string>& text) {
  if (text && text->empty()) text.reset();
}

// Takes the request by value because it is rewritten before use. Permission refusals answer 403
// and environment refusals 400; the others answer 200 with status "error" in the body. The slot is
// asked for last, so the earlier returns have nothing to undo.
Response start_run(const std::shared_ptr<AppState>& state, const config::User& user, RunRequest req) {
  drop_empty(req.env);
  drop_empty(req.workflow);
  drop_empty(req.config);
  drop_empty(req.project);
  // A workflow takes precedence over an ad-hoc config. Clearing the other two makes {workflow w1,
  // config a} the same run as {workflow w1}, so fields the run would not use cannot hide a
  // duplicate.
  if (req.workflow) {
    req.config.reset();
    req.project.reset();
  }
  const auto& env = req.env;
  if (!dashboard::user_can_run_workflow(user, req.workflow)) {
    return answer(403, refused(env, std::string(dashboard::kNotAllowedToRun)));
  }
  const auto& project_dir = state->project_dir;
  const auto settings = state->settings->load_velmora(project_dir);
  const bool env_files_on = settings.project_settings.env_files_enabled();
  // The blank environment counts as no name: it is accepted even when env files are off and skips
  // the name check, yet stays in the run's description as given.
  const bool named_env = env && *env != config::kBlankEnv;
  if (!env_files_on && named_env) return answer(400, refused(env, std::string(runner::kEnvFilesOff)));
  // The env must name one of the project's env files before anything runs.
  if (named_env) {
    if (auto checked = runner::check_env_name(project_dir, runner::env_pattern(project_dir), *env); !checked.ok()) {
      return answer(400, refused(env, checked.error().headline()));
    }
  }

  // steps doubles as the found flag: a matching workflow without steps still sets it to an empty
  // list, while an ad-hoc run leaves it unset for the run body to see.
  std::optional<std::vector<config::WorkflowStep>> steps;
  std::optional<std::string> workflow_name;
  if (req.workflow) {
    for (const auto& w : state->settings->load_velmora(project_dir).workflows) {
      if (w.id == *req.workflow && w.enabled) {
        steps = w.steps;
        workflow_name = w.name;
        break;
      }
    }
    if (!steps) return answer(200, refused(env, std::string(kWorkflowNotFound)));
  } else if (!req.config) {
    return answer(200, refused(env, std::string(kConfigRequired)));
  }

  dashboard::QueuedRun run;
  run.id = fmt::format("{}{}", kManualIdPrefix, state->unique_millis());
  run.workflow = req.workflow;
  run.config = req.config;
  run.project = req.project;
  run.env = req.env;
  switch (state->try_begin_run(run)) {
    case AppState::SlotAnswer::kAlreadyRunning:
      return answer(200, refused(env, std::string(kAlreadyRunning)));
    case AppState::SlotAnswer::kAtCapacity: {
      run.id = queued_id(state->unique_millis());
      switch (state->enqueue_capped(run, AppState::SameRun::kAllFour)) {
        case AppState::QueueAnswer::kDuplicate:
          return answer(200, refused(env, std::string(kAlreadyQueued)));
        case AppState::QueueAnswer::kFull:
          return answer(200, refused(env, std::string(kQueueFull)));
        case AppState::QueueAnswer::kQueued:
          break;
      }
      RunStatusResponse queued;
      queued.status = "queued";
      queued.env = env;
      return answer(200, queued);
    }
    // The slot is now held under run.id. The state becomes running before the body is handed over:
    // in the other order a quick run, or a refusal by the pool, could set its outcome first and
    // have it overwritten.
    case AppState::SlotAnswer::kStarted:
      break;
  }
  ::runs::set_running(*state, workflow_name, env);
  ::runs::start_run_body(state, ::runs::RunJob{std::move(run), std::move(steps), std::move(workflow_name), false});
  RunStatusResponse started;
  started.status = "started";
  started.elapsed_secs = 0;
  return answer(200, started);
}

// The name as the status shows it: null when none or empty.
std::optional<std::string> shown_name(const std::optional<std::string>& name) {
  return name && !name->empty() ? name : std::nullopt;
}

RunStatusResponse status_of(const AppState& state, const dashboard::RunState& run_state) {
  RunStatusResponse r;
  // Each state fills only its own fields. The last branch takes whatever alternative is left and
  // reads its message, so a new kind of run state needs a branch above it.
  std::visit(
      [&](const auto& s) {
        using S = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<S, dashboard::RunIdle>) {
          r.status = "idle";
        } else if constexpr (std::is_same_v<S, dashboard::RunRunning>) {
          r.status = "running";
          r.env = s.env;
          const auto now = state.clock->steady();
          // Clamped at zero, since the unsigned cast would turn a negative span into a huge
          // number. Fractions are cut off: a start at 12.0 s read at 15.9 s gives 3.
          const auto elapsed = now > s.started ? now - s.started : common::Clock::SteadyTime::duration{};
          r.elapsed_secs =
              static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
          r.workflow_name = shown_name(s.workflow_name);
        } else if constexpr (std::is_same_v<S, dashboard::RunFinished>) {
          r.status = "finished";
          r.run_id = s.run_id;
          r.success = s.passed;
          r.log = s.log;
          r.workflow_name = shown_name(s.workflow_name);
        } else if constexpr (std::is_same_v<S, dashboard::RunNoTests>) {
          r.status = "no_tests";
          r.success = false;
          r.log = s.log;
          r.workflow_name = shown_name(s.workflow_name);
        } else {
          r.status = "error";
          r.error = s.message;
        }
      },
      run_state);
  return r;
}

Response cancel(AppState& state, const config::User& user, const std::string& id) {
  enum class Found { kNone, kRefused, kRemoved };
  // The search, the permission test and the removal share one hold of the queue lock, so the entry
  // cannot leave the queue between them. Only the verdict leaves the lambda.
  const Found found = state.queue.with([&](std::vector<dashboard::QueuedRun>& q) {
    auto it = std::find_if(q.begin(), q.end(), [&](const dashboard::QueuedRun& e) { return e.id == id; });
    if (it == q.end()) return Found::kNone;
    if (!dashboard::user_can_run_workflow(user, it->workflow)) return Found::kRefused;
    std::erase_if(q, [&](const dashboard::QueuedRun& e) { return e.id == id; });
    return Found::kRemoved;
  });
  switch (found) {
    case Found::kNone:
      return net::SimpleResponse{false, std::string("Not found.")}.to_response();
    case Found::kRefused:
      return net::SimpleResponse{false, std::string(dashboard::kNotAllowedToRun)}.to_response(403);
    case Found::kRemoved:
      break;
  }
  state.save_queue();
  return net::SimpleResponse{true, std::string("Removed.")}.to_response();
}

}  // namespace

common::Json to_json(const RunStatusResponse& r) { return common::write_fields(r); }

RunStatusResponse refused(std::optional<std::string> env, std::string message) {
  RunStatusResponse r;
  r.status = "error";
  r.env = std::move(env);
  r.error = std::move(message);
  return r;
}

// Works in UTC, so the id does not depend on the server's time zone: 1500 gives 19700101000001500.
// The milliseconds keep entries queued within one second apart.
std::string queued_id(std::int64_t unix_millis) {
  return common::time_text::format_utc(common::time_text::TimePoint(std::chrono::milliseconds(unix_millis)),
                                       kQueuedIdFormat);
}

net::Async<Response> api_start_run(dashboard::Call<net::JsonObject<RunRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  // call is captured by reference, which holds because the coroutine's frame keeps it until the
  // awaited work is done. The closure is const, so start_run receives a copy of req that it may
  // change.
  auto work = [state, &call, req = std::move(call.body.value)]() { return start_run(state, call.caller, req); };
  co_return co_await net::on_blocking_pool(std::move(work));
}

// The run state and the queue are in memory: these two answer on the I/O thread.
net::Async<Response> api_run_status(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  // Read apart from the run state, so the two are separate snapshots and a run may end between
  // them.
  const bool full = state->at_capacity();
  RunStatusResponse r = state->run_state.with([&](const dashboard::RunState& s) { return status_of(*state, s); });
  r.at_capacity = full;
  co_return answer(200, r);
}

net::Async<Response> api_run_queue(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto work = [state]() -> Response {
    common::Json list = common::Json::array();
    for (const auto& e : state->active_as_queue_entries()) list.push_back(dashboard::to_json(e));
    state->queue.with([&](const std::vector<dashboard::QueuedRun>& q) {
      // Runs holding a slot are already listed. Each waiting entry is copied so that its status
      // can be set without altering the queue.
      for (auto e : q) {
        e.status = "queued";
        list.push_back(dashboard::to_json(e));
      }
    });
    return json_answer(200, list);
  };
  co_return work();
}

net::Async<Response> api_clear_queue(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto work = [state, &call]() -> Response {
    const config::User& user = call.caller;
    const std::size_t removed = state->queue.with([&](std::vector<dashboard::QueuedRun>& q) {
      // Entries the caller may not run stay in place and are not counted: with five waiting and
      // two of them off limits, the answer says 3.
      return std::erase_if(
          q, [&](const dashboard::QueuedRun& e) { return dashboard::user_can_run_workflow(user, e.workflow); });
    });
    state->save_queue();
    return net::SimpleResponse{true, fmt::format("Cleared {} items.", removed)}.to_response();
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

net::Async<Response> api_cancel_queued(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = call.params.decoded("id");
  if (!id.ok()) co_return id.error().to_response();
  auto work = [state, &call, id = std::move(*id)]() { return cancel(*state, call.caller, id); };
  co_return co_await net::on_blocking_pool(std::move(work));
}

net::Async<Response> api_cancel_queued_clear(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto work = [state, &call]() { return cancel(*state, call.caller, "clear"); };
  co_return co_await net::on_blocking_pool(std::move(work));
}

}  // namespace runs

common::Result<runs::RunRequest> common::Decoder<runs::RunRequest>::decode(const common::Json& v, const Context& cx,
                                                                           const std::string& path) {
  auto o = common::Object::open(v, "RunRequest", cx, path);
  if (!o.ok()) return std::move(o).error();
  runs::RunRequest r;
  std::optional<std::string>* fields[] = {&r.env, &r.workflow, &r.config, &r.project};
  constexpr std::string_view kKeys[] = {"env", "workflow", "config", "project"};
  // The two arrays are matched by position: index 2 pairs "config" with r.config. A new field
  // needs the same place in both and a higher loop bound.
  for (std::size_t i = 0; i < 4; ++i) {
    auto t = o->optional<std::string>(kKeys[i]);
    if (!t.ok()) return std::move(t).error();
    *fields[i] = std::move(t).value();
  }
  return r;
}
