#include "config/workflow.h"

#include "common/password.h"
#include "common/random.h"
#include "common/record_table.h"

template <>
struct common::Table<config::StepEnvVar> {
  using V = config::StepEnvVar;
  static constexpr std::string_view kName = "StepEnvVar";
  static constexpr auto fields =
      std::make_tuple(field("key", &V::key, kRequired), field("value", &V::value, kRequired),
                      field("kind", &V::kind, kOmitEmpty), field("secret", &V::secret, kOmitEmpty));
};
template struct common::TableReader<config::StepEnvVar>;

template <>
struct common::Table<config::WorkflowStep> {
  using S = config::WorkflowStep;
  static constexpr std::string_view kName = "WorkflowStep";
  static constexpr auto fields =
      std::make_tuple(field("config", &S::config), field("project", &S::project, kRequired),
                      field("grep", &S::grep, kOmitEmpty), field("env_vars", &S::env_vars, kOmitEmpty));
};
template struct common::TableReader<config::WorkflowStep>;

template <>
struct common::Table<config::Workflow> {
  using W = config::Workflow;
  static constexpr std::string_view kName = "Workflow";
  static constexpr auto fields = std::make_tuple(
      field("id", &W::id, kRequired), field("name", &W::name, kRequired), field("env_vars", &W::env_vars, kOmitEmpty),
      field("steps", &W::steps, kRequired), field("enabled", &W::enabled, kRequired),
      field("auto_rerun_failed", &W::auto_rerun_failed), field("stop_on_failure", &W::stop_on_failure),
      field("webhook_token_hash", &W::webhook_token_hash, kOmitEmpty), field("xray_push", &W::xray_push),
      field("xray_test_plan_key", &W::xray_test_plan_key, kOmitEmpty),
      field("xray_test_environment", &W::xray_test_environment, kOmitEmpty), field("rp_push", &W::rp_push),
      field("notify_on", &W::notify_on, kOmitEmpty), field("notify_channels", &W::notify_channels, kOmitEmpty));
};
template struct common::TableReader<config::Workflow>;

namespace config {

using common::hash_password;

const char* step_env_var_kind_name(StepEnvVarKind k) { return common::choice_name(k).data(); }

StepEnvVar StepEnvVar::of(StepEnvVarKind kind, std::string_view key, std::string_view value) {
  StepEnvVar v;
  v.key = std::string(key);
  v.value = std::string(value);
  v.kind = kind;
  v.secret = false;
  return v;
}

StepEnvVarKind StepEnvVar::effective_kind() const {
  if (kind) return *kind;
  return secret ? StepEnvVarKind::kSecret : StepEnvVarKind::kPlain;
}

std::pair<std::string, std::string> generate_webhook_token() {
  std::string token = "trvh_" + common::random_source::hex(32);
  std::string hash = hash_password(token);
  return {std::move(token), std::move(hash)};
}

common::Json to_json(const StepEnvVar& v) { return common::write_fields(v); }
common::Json to_json(const WorkflowStep& s) { return common::write_fields(s); }
common::Json to_json(const Workflow& w) { return common::write_fields(w); }

}  // namespace config
