/*
 * Maps workflows, their steps and their environment variables to JSON through field tables, and
 * makes webhook tokens. Each table pairs a JSON key with a member and says whether the key is
 * required or left out when empty. The to_json functions write from these tables, so a new member
 * must be added to its table to be stored.
 */
#include "config/workflow.h"

#include "common/password.h"
#include "common/random.h"
#include "common/record_shape.h"
#include "common/record_table.h"

OMBRIX_FIELDS(config::StepEnvVar,
              std::make_tuple(field("key", &R::key, kRequired), field("value", &R::value, kRequired),
                              field("kind", &R::kind, kOmitEmpty), field("secret", &R::secret, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::StepEnvVar, EnvVar);

OMBRIX_FIELDS(config::WorkflowStep,
              std::make_tuple(field("config", &R::config), field("project", &R::project, kRequired),
                              field("grep", &R::grep, kOmitEmpty), field("env_vars", &R::env_vars, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::WorkflowStep, WorkflowStep);

OMBRIX_FIELDS(config::Workflow,
              std::make_tuple(field("id", &R::id, kRequired), field("name", &R::name, kRequired),
                              field("env_vars", &R::env_vars, kOmitEmpty), field("steps", &R::steps, kRequired),
                              field("enabled", &R::enabled, kRequired),
                              field("auto_rerun_failed", &R::auto_rerun_failed),
                              field("stop_on_failure", &R::stop_on_failure),
                              field("webhook_token_hash", &R::webhook_token_hash, kOmitEmpty),
                              field("xray_push", &R::xray_push),
                              field("xray_test_plan_key", &R::xray_test_plan_key, kOmitEmpty),
                              field("xray_test_environment", &R::xray_test_environment, kOmitEmpty),
                              field("rp_push", &R::rp_push), field("notify_on", &R::notify_on, kOmitEmpty),
                              field("notify_channels", &R::notify_channels, kOmitEmpty)));
OMBRIX_TS_ANSWER(config::Workflow, Workflow);

namespace config {

using common::hash_password;

// The names in the Choices table are string literals, so data() ends in a NUL and outlives the
// call.
const char* step_env_var_kind_name(StepEnvVarKind k) { return common::choice_name(k).data(); }

// Sets the kind even for a secret and leaves the older flag false, so a variable made here never
// depends on that flag.
StepEnvVar StepEnvVar::of(StepEnvVarKind kind, std::string_view key, std::string_view value) {
  StepEnvVar v;
  v.key = std::string(key);
  v.value = std::string(value);
  v.kind = kind;
  v.secret = false;
  return v;
}

// The kind wins over the flag: kind plain with secret true is plain.
StepEnvVarKind StepEnvVar::effective_kind() const {
  if (kind) return *kind;
  return secret ? StepEnvVarKind::kSecret : StepEnvVarKind::kPlain;
}

// The hash is taken over the whole token, prefix included, so a check must pass the token with its
// "trvh_". The plain token exists only in the returned pair.
std::pair<std::string, std::string> generate_webhook_token() {
  std::string token = "trvh_" + common::random_source::hex(32);
  std::string hash = hash_password(token);
  return {std::move(token), std::move(hash)};
}

common::Json to_json(const StepEnvVar& v) { return common::write_fields(v); }
common::Json to_json(const WorkflowStep& s) { return common::write_fields(s); }
common::Json to_json(const Workflow& w) { return common::write_fields(w); }

}  // namespace config
