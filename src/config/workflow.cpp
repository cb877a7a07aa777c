#include "config/workflow.h"

#include "auth/password.h"
#include "common/random.h"
#include "config/field_reader.h"

namespace auth {

const char* step_env_var_kind_name(StepEnvVarKind k) {
  switch (k) {
    case StepEnvVarKind::kPlain: return "plain";
    case StepEnvVarKind::kSecret: return "secret";
    case StepEnvVarKind::kEnv: return "env";
    case StepEnvVarKind::kVault: return "vault";
  }
  return "plain";
}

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
  std::string token = "trvh_" + random_source::hex(32);
  std::string hash = hash_password(token);
  return {std::move(token), std::move(hash)};
}

common::Json to_json(const StepEnvVar& v) {
  common::Json j = common::Json::object();
  j["key"] = v.key;
  j["value"] = v.value;
  if (v.kind) j["kind"] = step_env_var_kind_name(*v.kind);
  if (v.secret) j["secret"] = true;
  return j;
}

namespace {
common::Json vars_json(const std::vector<StepEnvVar>& vars) {
  common::Json j = common::Json::array();
  for (const auto& v : vars) j.push_back(to_json(v));
  return j;
}
}  // namespace

common::Json to_json(const WorkflowStep& s) {
  common::Json j = common::Json::object();
  j["config"] = s.config;
  j["project"] = s.project;
  if (s.grep) j["grep"] = *s.grep;
  if (s.env_vars) j["env_vars"] = vars_json(*s.env_vars);
  return j;
}

common::Json to_json(const Workflow& w) {
  common::Json j = common::Json::object();
  j["id"] = w.id;
  j["name"] = w.name;
  if (!w.env_vars.empty()) j["env_vars"] = vars_json(w.env_vars);
  common::Json steps = common::Json::array();
  for (const auto& s : w.steps) steps.push_back(to_json(s));
  j["steps"] = std::move(steps);
  j["enabled"] = w.enabled;
  j["auto_rerun_failed"] = w.auto_rerun_failed;
  j["stop_on_failure"] = w.stop_on_failure;
  if (w.webhook_token_hash) j["webhook_token_hash"] = *w.webhook_token_hash;
  j["xray_push"] = w.xray_push;
  if (w.xray_test_plan_key) j["xray_test_plan_key"] = *w.xray_test_plan_key;
  if (w.xray_test_environment) j["xray_test_environment"] = *w.xray_test_environment;
  j["rp_push"] = w.rp_push;
  if (w.notify_on) j["notify_on"] = *w.notify_on;
  if (w.notify_channels) j["notify_channels"] = *w.notify_channels;
  return j;
}

}  // namespace auth

namespace record {

common::Result<auth::StepEnvVarKind> Decoder<auth::StepEnvVarKind>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  if (!v.is_string()) return invalid_type(v, "enum StepEnvVarKind", cx, path);
  const auto& s = v.get_ref<const std::string&>();
  if (s == "plain") return auth::StepEnvVarKind::kPlain;
  if (s == "secret") return auth::StepEnvVarKind::kSecret;
  if (s == "env") return auth::StepEnvVarKind::kEnv;
  if (s == "vault") return auth::StepEnvVarKind::kVault;
  return unknown_variant(s, {"plain", "secret", "env", "vault"}, cx, path);
}

common::Result<auth::StepEnvVar> Decoder<auth::StepEnvVar>::decode(const common::Json& v,
                                                                   const Context& cx,
                                                                   const std::string& path) {
  auto o = Object::open(v, "StepEnvVar", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::StepEnvVar out;
  record_fields::Reader r(*o);
  r.required("key", out.key);
  r.required("value", out.value);
  r.optional("kind", out.kind);
  r.or_default("secret", out.secret);
  if (r.failed()) return std::move(r).error();
  return out;
}

common::Result<auth::WorkflowStep> Decoder<auth::WorkflowStep>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  auto o = Object::open(v, "WorkflowStep", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::WorkflowStep out;
  record_fields::Reader r(*o);
  r.or_default("config", out.config);
  r.required("project", out.project);
  r.optional("grep", out.grep);
  r.optional("env_vars", out.env_vars);
  if (r.failed()) return std::move(r).error();
  return out;
}

common::Result<auth::Workflow> Decoder<auth::Workflow>::decode(const common::Json& v,
                                                               const Context& cx,
                                                               const std::string& path) {
  auto o = Object::open(v, "Workflow", cx, path);
  if (!o.ok()) return std::move(o).error();
  auth::Workflow out;
  record_fields::Reader r(*o);
  r.required("id", out.id);
  r.required("name", out.name);
  r.or_default("env_vars", out.env_vars);
  r.required("steps", out.steps);
  r.required("enabled", out.enabled);
  r.or_default("auto_rerun_failed", out.auto_rerun_failed);
  r.or_default("stop_on_failure", out.stop_on_failure);
  r.optional("webhook_token_hash", out.webhook_token_hash);
  r.or_default("xray_push", out.xray_push);
  r.optional("xray_test_plan_key", out.xray_test_plan_key);
  r.optional("xray_test_environment", out.xray_test_environment);
  r.or_default("rp_push", out.rp_push);
  r.optional("notify_on", out.notify_on);
  r.optional("notify_channels", out.notify_channels);
  if (r.failed()) return std::move(r).error();
  return out;
}

}  // namespace record
