#include "runs/webhook_routes.h"

#include <fmt/format.h>

#include <mutex>
#include <semaphore>

#include "common/ascii.h"
#include "common/json_write.h"
#include "common/password.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "config/workflow.h"
#include "dashboard/app_state.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/lenient_fields.h"
#include "net/trusted_proxies.h"
#include "runner/env_files.h"
#include "runs/run_body.h"
#include "runs/run_routes.h"
#include "signin/login_rate_limit.h"
#include "tokens/session_token.h"

namespace runs {
namespace {

using dashboard::AppState;
using net::Response;

// Webhook calls per client address: the sign-in rule with its own count, so that a busy
// caller never locks a person out of signing in.
constexpr std::uint32_t kWebhookCallsPerWindow = 30;
constexpr std::string_view kTooManyCalls = "Too many webhook calls. Try again in {}s.";

class WindowGate final : public ClientGate {
 public:
  std::optional<Refused> admit_client(std::string_view client_addr) override {
    const auto wait = windows_.take(std::string(client_addr));
    if (!wait) return std::nullopt;
    return Refused{429, fmt::format(fmt::runtime(kTooManyCalls), *wait)};
  }

 private:
  signin::ClientWindows windows_{kWebhookCallsPerWindow};
};

std::mutex g_gate_mu;
std::shared_ptr<ClientGate> g_gate = std::make_shared<WindowGate>();  // guarded by g_gate_mu

// Bounds the token checks (password hashes) running at once.
std::counting_semaphore<kMaxTokenChecks> g_token_checks(kMaxTokenChecks);

// The run was started or queued: {"error": null, "run_id": null, "status": word}. The
// caller learns that the run started or waits, not its id.
Response accepted(std::string_view word) {
  common::SortedJson j;
  j["error"] = nullptr;
  j["run_id"] = nullptr;
  j["status"] = word;
  return Response::json(200, common::compact(j));
}
// A refusal of the webhook itself: {"error": message, "status": "error"}, no run_id.
Response refusal(std::uint16_t status, std::string_view message) {
  common::SortedJson j;
  j["error"] = std::string(message);
  j["status"] = "error";
  return Response::json(status, common::compact(j));
}

// Everything after the body and the header: the token check, the slot or the queue.
Response run_webhook(const std::shared_ptr<AppState>& state, const std::string& workflow_id, const std::string& token,
                     const std::optional<std::string>& env) {
  const auto settings = state->settings->load_velmora(state->project_dir);
  const config::Workflow* workflow = settings.find_workflow(workflow_id);
  if (workflow == nullptr) return refusal(404, config::kUnknownWorkflow);
  if (!workflow->enabled) return refusal(400, kWorkflowDisabled);
  if (!workflow->webhook_token_hash) return refusal(401, kInvalidToken);
  if (!g_token_checks.try_acquire_for(kTokenCheckWait)) return refusal(503, kBusy);
  const bool valid = common::verify_password(token, *workflow->webhook_token_hash);
  g_token_checks.release();
  if (!valid) return refusal(401, kInvalidToken);

  const auto& project_dir = state->project_dir;
  // A named env must be one of the project's env files; with env files switched off the
  // run itself refuses it.
  if (env && *env != config::kBlankEnv && settings.project_settings.env_files_enabled()) {
    if (auto checked = runner::check_env_name(project_dir, runner::env_pattern(project_dir), *env); !checked.ok()) {
      return refusal(400, checked.error().headline());
    }
  }

  dashboard::QueuedRun run;
  run.id = fmt::format("{}{}", kWebhookIdPrefix, state->unique_millis());
  run.workflow = workflow->id;
  run.env = env;
  switch (state->try_begin_run(run)) {
    case AppState::SlotAnswer::kAlreadyRunning:
      return refusal(409, runs::kAlreadyRunning);
    case AppState::SlotAnswer::kAtCapacity:
      switch (state->enqueue_capped(run, AppState::SameRun::kWorkflowAndEnv)) {
        case AppState::QueueAnswer::kDuplicate:
          return refusal(409, kWebhookAlreadyQueued);
        case AppState::QueueAnswer::kFull:
          return refusal(429, runs::kQueueFull);
        case AppState::QueueAnswer::kQueued:
          return accepted("queued");
      }
      break;
    case AppState::SlotAnswer::kStarted:
      break;
  }
  ::runs::set_running(*state, workflow->name, env);
  ::runs::start_run_body(state, ::runs::RunJob{std::move(run), workflow->steps, workflow->name, false});
  return accepted("started");
}

}  // namespace

void set_client_gate(std::shared_ptr<ClientGate> gate) {
  std::lock_guard lock(g_gate_mu);
  g_gate = std::move(gate);
}

std::optional<std::string> bearer_token(std::string_view header) {
  if (!common::is_visible_header_value(header)) return std::nullopt;
  if (!header.starts_with(tokens::kBearerPrefix)) return std::nullopt;
  const std::string_view token = common::trim_spaces_and_tabs(header.substr(tokens::kBearerPrefix.size()));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

net::Async<Response> api_webhook_run(dashboard::Call<net::ObjectJson<WebhookRunRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const std::string workflow_id(call.params.get("id").value_or(""));
  std::shared_ptr<ClientGate> gate;
  {
    std::lock_guard lock(g_gate_mu);
    gate = g_gate;
  }
  if (gate) {
    const std::string client = net::client_ip(call.request.remote_addr, call.request.headers);
    if (auto refused = gate->admit_client(client)) co_return refusal(refused->status, refused->message);
  }
  // The row's gate passes every caller on to the token, which names the workflow.
  const auto header = call.request.headers.get("authorization");
  auto token = header ? bearer_token(*header) : std::nullopt;
  if (!token) co_return refusal(401, kMissingToken);
  std::optional<std::string> env = std::move(call.body.value.env);
  if (env && env->empty()) env.reset();
  co_return run_webhook(state, workflow_id, *token, env);
}

}  // namespace runs

common::Result<runs::WebhookRunRequest> common::Decoder<runs::WebhookRunRequest>::decode(const common::Json& v,
                                                                                         const Context& cx,
                                                                                         const std::string& path) {
  auto o = common::Object::open(v, "WebhookRunRequest", cx, path);
  if (!o.ok()) return std::move(o).error();
  if (auto once = o->check_once("env"); !once.ok()) return std::move(once).error();
  return runs::WebhookRunRequest{net::lenient_field(*o, "env", net::string_or_none)};
}
