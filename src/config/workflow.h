// Workflows: named, ordered lists of test steps with environment variables, and the
// webhook tokens that may start them.
//
// Read strictly (exact keys, no conversions, unknown keys skipped and lost at the next
// write, null is absent only for optional keys; read straight from text, a known key
// given twice is refused). Written back as read: nothing is normalised, so a variable
// read with only `secret` true is written with `secret` true and no `kind`. Plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/record.h"

namespace config {

// The refusal of a workflow id that names no workflow.
inline constexpr std::string_view kUnknownWorkflow = "Workflow not found.";

enum class StepEnvVarKind { kPlain, kSecret, kEnv, kVault };
const char* step_env_var_kind_name(StepEnvVarKind k);

struct StepEnvVar {
  std::string key;
  std::string value;  // meaning depends on the effective kind
  std::optional<StepEnvVarKind> kind;
  bool secret = false;  // older flag: decides the kind when `kind` is absent

  static StepEnvVar of(StepEnvVarKind kind, std::string_view key, std::string_view value);
  // `kind` when present; otherwise secret or plain by the older flag.
  StepEnvVarKind effective_kind() const;
};

struct WorkflowStep {
  std::string config;  // "" when absent
  std::string project;
  std::optional<std::string> grep;
  std::optional<std::vector<StepEnvVar>> env_vars;  // [] is written when present and empty
};

struct Workflow {
  std::string id;
  std::string name;
  std::vector<StepEnvVar> env_vars;  // left out when empty
  std::vector<WorkflowStep> steps;
  bool enabled = false;
  std::uint32_t auto_rerun_failed = 0;
  bool stop_on_failure = true;
  std::optional<std::string> webhook_token_hash;
  bool xray_push = false;
  std::optional<std::string> xray_test_plan_key;
  std::optional<std::string> xray_test_environment;
  bool rp_push = false;
  std::optional<std::string> notify_on;
  std::optional<std::vector<std::string>> notify_channels;
};

// ("trvh_" + 64 hex digits from the OS random source, its password hash). Stores nothing.
std::pair<std::string, std::string> generate_webhook_token();

common::Json to_json(const StepEnvVar& v);
common::Json to_json(const WorkflowStep& s);
common::Json to_json(const Workflow& w);

}  // namespace config

template <>
struct common::Choices<config::StepEnvVarKind> {
  using K = config::StepEnvVarKind;
  static constexpr std::string_view kType = "StepEnvVarKind";
  static constexpr std::pair<K, std::string_view> kNames[] = {
      {K::kPlain, "plain"}, {K::kSecret, "secret"}, {K::kEnv, "env"}, {K::kVault, "vault"}};
};

OMBRIX_TABLE_RECORD(config::StepEnvVar);
OMBRIX_TABLE_RECORD(config::WorkflowStep);
OMBRIX_TABLE_RECORD(config::Workflow);
