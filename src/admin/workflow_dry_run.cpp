/*
 * Builds the report in one pass over a freshly loaded settings document: find the workflow, judge
 * the caller, set up a vault source if the project uses one, then merge the variables of workflow
 * and step and resolve each alone. variable_report turns one variable into its JSON entry. The
 * workflow pointer leads into the loaded document, so that document has to stay alive until the
 * answer is written.
 */
#include "admin/workflow_dry_run.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin_access.h"
#include "common/json_write.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "net/refusal.h"
#include "secrets/secret_source.h"
#include "secrets/step_env.h"

namespace admin {
namespace {

using net::Response;

bool has_key(const std::vector<config::StepEnvVar>& vars, const std::string& key) {
  return std::any_of(vars.begin(), vars.end(), [&](const config::StepEnvVar& v) { return v.key == key; });
}

// Resolves the variable as a list of one, so a failure belongs to this key alone and the others
// are still reported. The resolved value serves only to tell success from failure; the collected
// warnings and reads are dropped.
common::Json variable_report(const secrets::Keys& keys, const config::StepEnvVar& var, bool overrides,
                             const secrets::SecretSource* source) {
  std::vector<std::string> warnings;
  std::vector<secrets::SecretRead> reads;
  const std::vector<config::StepEnvVar> alone = {var};
  const auto resolved = secrets::resolve_env_vars(keys, alone, "fail", {}, warnings, reads, source, false);
  const auto kind = var.effective_kind();
  // Other kinds report null as source, because their `value` field holds the value itself or its
  // stored form, not a reference.
  const bool referenced = kind == config::StepEnvVarKind::kEnv || kind == config::StepEnvVarKind::kVault;
  common::Json out = common::Json::object();
  out["error"] = resolved.ok() ? common::Json(nullptr) : common::Json(resolved.error().to_string());
  out["key"] = var.key;
  out["kind"] = config::step_env_var_kind_name(kind);
  out["ok"] = resolved.ok();
  out["overrides_workflow"] = overrides;
  out["source"] = referenced ? common::Json(var.value) : common::Json(nullptr);
  return out;
}

}  // namespace

net::Async<Response> api_resolve_workflow(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto decoded_id = call.params.decoded("id");
  if (!decoded_id) co_return decoded_id.error().to_response();
  const std::string id = std::move(decoded_id).value();
  const config::User& caller = call.caller;
  const config::Velmora doc = state->settings->load_velmora(state->project_dir);
  const config::Workflow* found = doc.find_workflow_by_id_or_name(id);
  // A caller who may not run what the text names learns nothing of whether it exists.
  const std::string& checked = found == nullptr ? id : found->id;
  if (!dashboard::user_can_run_workflow(caller, checked)) {
    co_return net::Refusal::message(403, std::string(dashboard::kNotAllowedToRun)).to_response();
  }
  if (found == nullptr) co_return net::Refusal::message(404, std::string(kNoSuchWorkflow)).to_response();
  const config::ProjectSettings& project = doc.project_settings;
  // Stays empty while the project has no vault enabled; variable_report then gets a null source.
  std::optional<secrets::SecretSource> source;
  if (project.vault_enabled) {
    const config::SecretsConfig secrets =
        state->settings->load_runner_config(state->state_root).secrets.value_or(config::SecretsConfig{});
    source = secrets::source_from_settings(*state->keys, secrets,
                                           project.vault_cache_ttl_secs.value_or(secrets.cache_ttl_secs_default),
                                           *state->vault_reads);
  }
  common::Json steps = common::Json::array();
  std::size_t index = 0;
  for (const config::WorkflowStep& step : found->steps) {
    // A step without a list of its own counts as having an empty one, so nothing in it can
    // override the workflow's variables.
    const std::vector<config::StepEnvVar> own = step.env_vars.value_or(std::vector<config::StepEnvVar>{});
    common::Json variables = common::Json::array();
    for (const auto& var : secrets::merge_env_vars(found->env_vars, own)) {
      // True only when both lists hold the key: with BASE_URL in the workflow and in the step it
      // is true, with BASE_URL in the step alone it is false.
      const bool overrides = has_key(own, var.key) && has_key(found->env_vars, var.key);
      variables.push_back(variable_report(*state->keys, var, overrides, source ? &*source : nullptr));
    }
    common::Json entry = common::Json::object();
    entry["index"] = ++index;
    entry["project"] = step.project;
    entry["variables"] = std::move(variables);
    steps.push_back(std::move(entry));
  }
  common::Json body = common::Json::object();
  body["steps"] = std::move(steps);
  body["workflow"] = found->name;
  co_return Response::json(200, common::compact(body));
}

}  // namespace admin
