// Workflow administration of the dashboard's project: the run list every signed-in user
// sees, the administrator list, creation and change of workflows, their removal (a
// workflow with stored runs is disabled instead) and their webhook tokens.
//
// Secret variables are stored encrypted and shown as the mask; the mask sent back on a
// save keeps the stored value, and a mask with no stored value behind it is refused, so
// the mask itself is never stored as a secret. Vault references are checked before
// anything is saved. A webhook token is shown once; only its password hash is stored.
//
// Every change is one load, change and save of the settings document under its write
// lock (admin/admin_access.h edit_velmora). The handlers do their work on the blocking
// pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/admin_access.h"
#include "common/error.h"
#include "common/json.h"
#include "config/workflow.h"
#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"
#include "net/json_extract.h"
#include "secrets/keystore.h"

namespace admin {

inline constexpr std::string_view kNameAndStepRequired = "Name and at least one step are required.";
inline constexpr std::string_view kStepNeedsBrowser = "Each step must have a browser.";
inline constexpr std::string_view kStepNeedsConfigAndProject = "Each step must have config and project.";
inline constexpr std::string_view kWorkflowNameTaken = "A workflow with this name already exists.";
inline constexpr std::string_view kWorkflowNotFound = "Not found.";
inline constexpr std::string_view kNameRequired = "Name is required.";
inline constexpr std::string_view kWorkflowCreated = "Workflow created.";
inline constexpr std::string_view kWorkflowUpdated = "Workflow updated.";

inline constexpr std::string_view kWorkflowDeleted = "Deleted.";
inline constexpr std::string_view kDisabledInstead = "Has {} runs; disabled instead of deleted.";
inline constexpr std::string_view kWebhookGenerated = "Webhook token generated. Copy it now - it won't be shown again.";
inline constexpr std::string_view kWebhookRevoked = "Webhook token revoked.";

// The bodies of POST /api/admin/workflows and PUT /api/admin/workflows/{id}: raw values.
using WorkflowRequest = RawObject;
using CreateWorkflowRequest = WorkflowRequest;
using UpdateWorkflowRequest = WorkflowRequest;

// parseInt of String(value), 0 without a number, clamped to 0..10.
std::uint32_t retry_count(const common::Json& value);
// Trimmed of JavaScript white space; none when nothing is left.
std::optional<std::string> trimmed_or_none(std::string_view text);
// "never", "always" or "failure" exactly; none otherwise.
std::optional<std::string> valid_notify_on(std::string_view text);
// none for a non-array; else String() of each element, trimmed, empties and repeats dropped.
std::optional<std::vector<std::string>> notify_channels_of(const common::Json& value);

// The message of the first vault variable whose reference does not parse or names no field.
std::optional<std::string> validate_env_vars_ref(const std::vector<config::StepEnvVar>& vars);
// The variables to store: secrets encrypted, the mask replaced by the stored value of the
// same key; every variable with an explicit kind and no legacy flag. A masked secret
// without a stored value is refused with a message naming its key. Secrets are sealed with
// `keys`.
common::Result<std::vector<config::StepEnvVar>> encrypt_env_vars(const secrets::Keys& keys,
                                                                 const std::vector<config::StepEnvVar>& vars,
                                                                 const std::vector<config::StepEnvVar>* stored);
// The same for steps, each matched by position with the stored step's variables.
common::Result<std::vector<config::WorkflowStep>> encrypt_step_secrets(const secrets::Keys& keys,
                                                                       const std::vector<config::WorkflowStep>& steps,
                                                                       const std::vector<config::WorkflowStep>* stored);

dashboard::CallFn<> api_workflows;
dashboard::CallFn<> api_admin_list_workflows;
dashboard::CallFn<net::JsonObject<WorkflowRequest>> api_admin_create_workflow;
dashboard::CallFn<net::JsonObject<WorkflowRequest>> api_admin_update_workflow;
dashboard::CallFn<> api_admin_delete_workflow;
dashboard::CallFn<> api_admin_generate_webhook;
dashboard::CallFn<> api_admin_revoke_webhook;

}  // namespace admin
