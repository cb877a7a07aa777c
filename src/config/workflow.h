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

namespace auth {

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

}  // namespace auth

namespace record {
template <> struct Decoder<auth::StepEnvVarKind> {
  static common::Result<auth::StepEnvVarKind> decode(const common::Json&, const Context&,
                                                     const std::string&);
};
template <> struct Decoder<auth::StepEnvVar> {
  static common::Result<auth::StepEnvVar> decode(const common::Json&, const Context&,
                                                 const std::string&);
};
template <> struct Decoder<auth::WorkflowStep> {
  static common::Result<auth::WorkflowStep> decode(const common::Json&, const Context&,
                                                   const std::string&);
};
template <> struct Decoder<auth::Workflow> {
  static common::Result<auth::Workflow> decode(const common::Json&, const Context&,
                                               const std::string&);
};
}  // namespace record
