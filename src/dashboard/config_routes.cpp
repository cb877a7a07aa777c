/*
 * Answers the two listing routes: the config files of the project, and the projects inside one
 * config. The second first runs a gate on the blocking pool, which either completes the answer for
 * a non-Node project or finds out whether the caller may start a listing. It then asks the cached
 * listing for the names, handing over a probe job only when the gate allowed it. Callers without
 * that right still get cached or literally written names.
 */
#include "dashboard/config_routes.h"

#include "adapters/adapters.h"
#include "common/json.h"
#include "common/json_write.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "dashboard/config_projects.h"
#include "net/blocking.h"
#include "net/path_param.h"
#include "runner/config_discovery.h"

namespace dashboard {
namespace {

using net::Response;

// The caller may start a listing: an executor, admin or superAdmin allowed to run any
// workflow (no workflow whitelist, or an empty one).
bool may_start_listing(const config::User& user) {
  const bool role = user.role == "executor" || user.role == "admin" || user.role == "superAdmin";
  return role && dashboard::user_can_run_workflow(user, std::nullopt);
}

}  // namespace

net::Async<Response> api_configs(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const auto names = adapters::adapter_for_project(state->project_dir)->list_configs(state->project_dir);
  co_return Response::json(200, common::compact(common::Json(names)));
}

net::Async<Response> api_projects(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const std::string raw(call.params.get("config").value_or(""));
  const auto config = net::decode_path_param(raw);
  if (!config) co_return net::path_param_refusal(raw);

  // Answered at once (a refusal or a non-Node project's list), or the start right.
  struct Gate {
    std::optional<Response> answer;
    bool may_start = false;
    // Stays none for a non-Node project, whose JSON then has no "jsonReporter" key.
    std::optional<bool> json_reporter;
  };
  // Borrows the call by reference, which holds because the coroutine waits for the job before it
  // goes on.
  auto gate_work = [state, &call, name = *config]() -> Gate {
    const auto adapter = adapters::adapter_for_project(state->project_dir);
    if (adapter->runtime() != config::Runtime::kNode) {
      const dashboard::ProjectList list{adapter->list_projects(state->project_dir, name),
                                        dashboard::ProjectsState::kResolved};
      return Gate{Response::json(200, dashboard::to_json(list)), false, std::nullopt};
    }
    return Gate{std::nullopt, may_start_listing(call.caller),
                runner::config_names_json_reporter(state->project_dir, name)};
  };
  Gate gate;
  std::function<void()> job = [&] { gate = gate_work(); };
  // On false the gate may not have been filled in, so the request ends here instead of going on
  // with its defaults.
  if (!co_await net::run_blocking(std::move(job))) co_return net::Refusal::status(500).to_response();
  if (gate.answer) co_return std::move(*gate.answer);

  std::optional<dashboard::ListingJob> listing;
  if (gate.may_start) {
    // Captures copies, not references: the route stops waiting after 15 s while the probe may run
    // for 60 s, so the job can outlive this request.
    listing = [project = state->project_dir, report = state->report_dir,
               name = *config](const dashboard::EnvVars& env) {
      return dashboard::probe_config_projects(project, report, name, env);
    };
  }
  const auto list = co_await dashboard::list_config_projects(state->project_dir, *config, std::move(listing));
  co_return Response::json(200, dashboard::to_json(list, gate.json_reporter));
}

}  // namespace dashboard
