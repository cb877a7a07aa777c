/*
 * Lists, creates, changes and deletes the project's workflows and their webhook tokens in the
 * settings document. A writing handler gives edit_velmora a callback that works on the loaded
 * document and returns an Edit: the answer plus a flag, true for a change to save and false for a
 * refusal. Creating and updating share one course: decode the raw lists, check name and vault
 * references, then encrypt secrets. Secrets are shown masked, and a mask that comes back stands
 * for the value already stored. Deleting also asks the run storage, because a workflow with runs
 * is disabled instead of removed.
 */
#include "admin/workflows.h"

#include <fmt/format.h>

#include <algorithm>

#include "admin/admin_access.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "common/unicode_case.h"
#include "config/secrets_config.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "dashboard/settings_view.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/lenient_fields.h"
#include "net/refusal.h"
#include "secrets/secret_crypto.h"
#include "secrets/step_env.h"
#include "secrets/vault_reference.h"

namespace admin {
namespace {

using net::Response;

Response answer(std::uint16_t status, bool success, std::string message) {
  return simple(status, success, std::move(message));
}
// Validation problems are refused with status 200 and `success` false, so a client has to read the
// body; 404 is used for an unknown workflow on update. The false flag marks the document as not to
// be saved.
Edit refuse(std::uint16_t status, std::string message) {
  return Edit{answer(status, false, std::move(message)), false};
}

// The record form of a list of raw values, or the 422 answer naming why not.
template <class T>
common::Result<std::vector<T>, Response> decode_list(const common::Json& array) {
  common::Context cx;
  cx.naming = common::Naming::kShowValues;
  auto decoded = common::decode<std::vector<T>>(array, cx, "");
  if (!decoded.ok()) return answer(422, false, decoded.error().to_string());
  return std::move(decoded).value();
}

// Present and truthy in an object element; false for an element that is not an object.
bool truthy_member(const common::Json& element, std::string_view key) {
  if (!element.is_object()) return false;
  const auto it = element.find(key);
  return it != element.end() && net::js_truthy(*it);
}

// Names compare trimmed and by full Unicode lower case.
bool name_taken(const std::vector<config::Workflow>& workflows, std::string_view name, const config::Workflow* skip) {
  // Only the stored names are trimmed here, so `name` must arrive trimmed. A stored " Smoke " then
  // blocks a new "smoke".
  const std::string wanted = common::unicode_case::lower(name);
  return std::any_of(workflows.begin(), workflows.end(), [&](const config::Workflow& w) {
    // `skip` is compared by address: it has to point into `workflows` itself, since a copy of the
    // workflow would not be skipped. Null skips nothing.
    return &w != skip && common::unicode_case::lower(common::js_trim(w.name)) == wanted;
  });
}

// The workflow's variables followed by each step's, in step order.
std::optional<std::string> check_references(const std::vector<config::StepEnvVar>* vars,
                                            const std::vector<config::WorkflowStep>* steps) {
  // A null list means the request leaves that part alone, so it is not checked. The first problem
  // found is returned, and none means that both parts passed.
  if (vars) {
    if (auto problem = validate_env_vars_ref(*vars)) return problem;
  }
  if (steps) {
    for (const auto& s : *steps) {
      if (!s.env_vars) continue;
      if (auto problem = validate_env_vars_ref(*s.env_vars)) return problem;
    }
  }
  return std::nullopt;
}

// Asks effective_kind because the `kind` field is optional and may be unset.
bool is_secret(const config::StepEnvVar& v) { return v.effective_kind() == config::StepEnvVarKind::kSecret; }

std::uint64_t unix_millis(common::time_text::TimePoint t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // A clock before 1970 gives a negative count, which the cast to unsigned would turn into a huge
  // number; it becomes 0 instead.
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The creation moment in milliseconds; the next free number when another workflow holds
// it already (two creations within one millisecond).
std::string new_workflow_id(const std::vector<config::Workflow>& workflows, common::time_text::TimePoint now) {
  // With "1000" and "1001" held and the clock at 1000 ms, the loop tries both and returns "1002".
  // It has to see the same document the workflow is added to, or the id could repeat.
  for (std::uint64_t ms = unix_millis(now);; ++ms) {
    std::string id = std::to_string(ms);
    const bool held =
        std::any_of(workflows.begin(), workflows.end(), [&](const config::Workflow& w) { return w.id == id; });
    if (!held) return id;
  }
}

common::Json masked_vars(const std::vector<config::StepEnvVar>& vars) {
  common::Json out = common::Json::array();
  for (const auto& v : secrets::mask_secrets(vars)) out.push_back(to_json(v));
  return out;
}

// The administrator view: the stored form with every variable list masked.
common::Json admin_view(config::Workflow w) {
  // `w` is taken by value, so masking alters this copy and leaves the caller's workflow as it was.
  w.env_vars = secrets::mask_secrets(w.env_vars);
  for (auto& s : w.steps) {
    if (s.env_vars) s.env_vars = secrets::mask_secrets(*s.env_vars);
  }
  return to_json(w);
}

// The run list view; keys in alphabetical order.
common::Json run_view(const config::Workflow& w) {
  common::Json steps = common::Json::array();
  for (const auto& s : w.steps) {
    common::Json step = common::Json::object();
    step["config"] = s.config;
    // Null says the step has no list of its own, which differs from an empty array.
    step["env_vars"] = s.env_vars ? masked_vars(*s.env_vars) : common::Json(nullptr);
    step["project"] = s.project;
    steps.push_back(std::move(step));
  }
  common::Json out = common::Json::object();
  // Constant, because api_workflows passes only enabled workflows to this view.
  out["enabled"] = true;
  out["env_vars"] = masked_vars(w.env_vars);
  out["id"] = w.id;
  out["name"] = w.name;
  out["steps"] = std::move(steps);
  return out;
}

// A change of the webhook token of the workflow with the id, saved with the document;
// 404 "Workflow not found." when there is none.
Response edit_token(config::Settings& settings, const std::filesystem::path& project, const std::string& id,
                    const std::function<Response(config::Workflow*)>& change) {
  // `change` runs inside the edit and gets a workflow that is never null. The pointer leads into
  // the document being edited, so it must not be kept after the callback. Whatever `change`
  // answers, the edit is marked to be saved.
  return edit_velmora(settings, project, [&](config::Velmora& doc) {
    config::Workflow* w = doc.find_workflow(id);
    if (w == nullptr) return refuse(404, std::string(config::kUnknownWorkflow));
    return Edit{change(w), true};
  });
}

// Create, on a loaded document.
Edit create_in(const secrets::Keys& keys, config::Velmora& doc, const WorkflowRequest& req,
               common::time_text::TimePoint now) {
  const common::Json& raw_name = req.at("name");
  // A null name is turned into an empty text first, so that it is refused as missing by the next
  // check.
  const std::string name = common::js_trimmed(raw_name.is_null() ? std::string() : net::js_string(raw_name));
  const common::Json& raw_steps = req.at("steps");
  if (!raw_steps.is_array() || raw_steps.empty() || name.empty()) {
    return refuse(200, std::string(kNameAndStepRequired));
  }
  // The Python runtime asks only for `project` in a step; other runtimes also need `config`.
  const bool python = doc.project_settings.runtime == config::Runtime::kPython;
  // Looks at the raw elements before they are decoded, so a step lacking these members gets the
  // specific message and not the general 422 of decode_list.
  for (const auto& element : raw_steps) {
    if (python) {
      if (!truthy_member(element, "project")) return refuse(200, std::string(kStepNeedsBrowser));
    } else if (!truthy_member(element, "project") || !truthy_member(element, "config")) {
      return refuse(200, std::string(kStepNeedsConfigAndProject));
    }
  }
  auto steps = decode_list<config::WorkflowStep>(raw_steps);
  if (!steps.ok()) return Edit{steps.error(), false};
  std::vector<config::StepEnvVar> vars;
  // Anything but an array counts as no variables, and the workflow starts with an empty list.
  if (req.at("env_vars").is_array()) {
    auto decoded = decode_list<config::StepEnvVar>(req.at("env_vars"));
    if (!decoded.ok()) return Edit{decoded.error(), false};
    vars = std::move(decoded).value();
  }
  std::string id = new_workflow_id(doc.workflows, now);
  if (name_taken(doc.workflows, name, nullptr)) return refuse(200, std::string(kWorkflowNameTaken));
  // References are checked before any secret is encrypted, so a bad one ends the request early.
  if (auto problem = check_references(&vars, &*steps)) return refuse(200, *problem);
  // Nothing is stored for a new workflow, hence the null: a secret sent as the mask is refused
  // here and below for the steps.
  auto stored_vars = encrypt_env_vars(keys, vars, nullptr);
  if (!stored_vars.ok()) return refuse(200, stored_vars.error().to_string());
  auto stored_steps = encrypt_step_secrets(keys, *steps, nullptr);
  if (!stored_steps.ok()) return refuse(200, stored_steps.error().to_string());

  config::Workflow w;
  w.id = std::move(id);
  w.name = name;
  w.env_vars = std::move(stored_vars).value();
  w.steps = std::move(stored_steps).value();
  w.enabled = true;
  w.auto_rerun_failed = retry_count(req.at("auto_rerun_failed"));
  // Only a literal false turns this off: absent, null, 0 and "false" all leave it on. The update
  // goes by truthiness instead, where 0 turns it off.
  w.stop_on_failure = !(req.at("stop_on_failure").is_boolean() && !req.at("stop_on_failure").get<bool>());
  w.xray_push = net::js_truthy(req.at("xray_push"));
  // Values that are not text are ignored on creation, while the update turns them into text first.
  if (req.at("xray_test_plan_key").is_string())
    w.xray_test_plan_key = trimmed_or_none(req.at("xray_test_plan_key").get<std::string>());
  if (req.at("xray_test_environment").is_string()) {
    w.xray_test_environment = trimmed_or_none(req.at("xray_test_environment").get<std::string>());
  }
  w.rp_push = net::js_truthy(req.at("rp_push"));
  if (req.at("notify_on").is_string()) w.notify_on = valid_notify_on(req.at("notify_on").get<std::string>());
  w.notify_channels = notify_channels_of(req.at("notify_channels"));
  // The first write to the document; each refusal above returns with the list of workflows
  // untouched.
  doc.workflows.push_back(std::move(w));
  return Edit{answer(200, true, std::string(kWorkflowCreated)), true};
}

// Update, on a loaded document.
Edit update_in(const secrets::Keys& keys, config::Velmora& doc, std::string_view id, const WorkflowRequest& req) {
  // Fields are written straight into the loaded document while later checks can still refuse, so a
  // refusal depends on its false flag to keep a half-made change from being saved.
  config::Workflow* found = doc.find_workflow(id);
  if (found == nullptr) return refuse(404, std::string(kWorkflowNotFound));
  // The workflow as stored before this request: the source from which masked secrets are carried
  // over further down.
  const config::Workflow before = *found;
  config::Workflow& w = *found;
  // A field absent from the request keeps its stored value; `has` makes that distinction here and
  // for the fields below.
  if (req.has("name")) {
    const std::string name = common::js_trimmed(net::js_string(req.at("name")));
    if (name.empty()) return refuse(200, std::string(kNameRequired));
    // The workflow itself is skipped, so saving it under its own name, or changing "smoke" to
    // "Smoke", is accepted.
    if (name_taken(doc.workflows, name, found)) return refuse(200, std::string(kWorkflowNameTaken));
    w.name = name;
  }
  std::optional<std::vector<config::StepEnvVar>> vars;
  // Null or another type leaves the stored variables as they are. An array replaces the whole
  // list, so a variable missing from it is dropped and an empty array removes them all.
  if (req.at("env_vars").is_array()) {
    auto decoded = decode_list<config::StepEnvVar>(req.at("env_vars"));
    if (!decoded.ok()) return Edit{decoded.error(), false};
    vars = std::move(decoded).value();
  }
  std::optional<std::vector<config::WorkflowStep>> steps;
  if (req.at("steps").is_array()) {
    auto decoded = decode_list<config::WorkflowStep>(req.at("steps"));
    if (!decoded.ok()) return Edit{decoded.error(), false};
    steps = std::move(decoded).value();
  }
  if (req.has("enabled")) w.enabled = net::js_truthy(req.at("enabled"));
  if (req.has("auto_rerun_failed")) w.auto_rerun_failed = retry_count(req.at("auto_rerun_failed"));
  if (req.has("stop_on_failure")) w.stop_on_failure = net::js_truthy(req.at("stop_on_failure"));
  if (req.has("xray_push")) w.xray_push = net::js_truthy(req.at("xray_push"));
  if (req.has("xray_test_plan_key"))
    w.xray_test_plan_key = trimmed_or_none(net::js_string(req.at("xray_test_plan_key")));
  if (req.has("xray_test_environment")) {
    w.xray_test_environment = trimmed_or_none(net::js_string(req.at("xray_test_environment")));
  }
  if (req.has("rp_push")) w.rp_push = net::js_truthy(req.at("rp_push"));
  if (req.has("notify_on")) {
    const common::Json& v = req.at("notify_on");
    // An unknown text, or a value that is not text, clears the setting instead of being refused.
    w.notify_on = v.is_string() ? valid_notify_on(v.get<std::string>()) : std::nullopt;
  }
  if (req.has("notify_channels")) w.notify_channels = notify_channels_of(req.at("notify_channels"));

  // Only the parts sent are checked; a part left out is passed as null.
  if (auto problem = check_references(vars ? &*vars : nullptr, steps ? &*steps : nullptr)) {
    return refuse(200, *problem);
  }
  if (vars) {
    auto stored = encrypt_env_vars(keys, *vars, &before.env_vars);
    if (!stored.ok()) return refuse(200, stored.error().to_string());
    w.env_vars = std::move(stored).value();
  }
  if (steps) {
    // Masked step secrets are looked up in the old steps by position, see encrypt_step_secrets.
    auto stored = encrypt_step_secrets(keys, *steps, &before.steps);
    if (!stored.ok()) return refuse(200, stored.error().to_string());
    w.steps = std::move(stored).value();
  }
  return Edit{answer(200, true, std::string(kWorkflowUpdated)), true};
}

}  // namespace

// Takes numbers and texts alike by parsing their text form, then holds the result within 0 to 10:
// 25 gives 10, -3 gives 0, and a value that cannot be parsed gives 0.
std::uint32_t retry_count(const common::Json& value) {
  const auto n = net::js_parse_int(net::js_string(value));
  if (!n) return 0;
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(*n, 0, 10));
}

// Blank text becomes none, so sending an empty field clears the stored setting.
std::optional<std::string> trimmed_or_none(std::string_view text) {
  std::string t = common::js_trimmed(text);
  if (t.empty()) return std::nullopt;
  return t;
}

// The match is exact, without trimming or lower-casing: "failure" is kept, " failure" and
// "Failure" give none.
std::optional<std::string> valid_notify_on(std::string_view text) {
  if (text == "never" || text == "always" || text == "failure") return std::string(text);
  return std::nullopt;
}

// None means that no list was given, while an empty array yields an empty list. Names are trimmed,
// then blanks and repeats dropped with the first occurrence keeping its place: ["a", " a ", "",
// "b"] gives a, b.
std::optional<std::vector<std::string>> notify_channels_of(const common::Json& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& element : value) {
    std::string t = common::js_trimmed(net::js_string(element));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Returns the text for the first bad vault reference, led by the variable's key, or none when all
// pass. Other kinds are not looked at.
std::optional<std::string> validate_env_vars_ref(const std::vector<config::StepEnvVar>& vars) {
  for (const auto& v : vars) {
    if (v.kind != config::StepEnvVarKind::kVault) continue;
    auto ref = secrets::Reference::parse(v.value);
    if (!ref.ok()) return fmt::format("'{}': {}", v.key, ref.error().to_string());
    // A variable holds one value, so a reference that parses but names no field is refused as
    // well.
    if (!ref->field) return fmt::format("'{}': {} names a path, not a field - add #field", v.key, v.value);
  }
  return std::nullopt;
}

// Turns variables as sent by the client into their stored form, in the same order. `stored` is the
// earlier list that masked secrets are matched against; null means there is none. The first mask
// without a match fails the whole list, so no partial result is returned.
common::Result<std::vector<config::StepEnvVar>> encrypt_env_vars(const secrets::Keys& keys,
                                                                 const std::vector<config::StepEnvVar>& vars,
                                                                 const std::vector<config::StepEnvVar>* stored) {
  std::vector<config::StepEnvVar> out;
  out.reserve(vars.size());
  for (const auto& v : vars) {
    config::StepEnvVar kept;
    kept.key = v.key;
    // In the stored form the kind alone tells what a variable is: it is set in both branches
    // below, with plain as the default, and this flag stays false.
    kept.secret = false;
    if (!is_secret(v)) {
      kept.value = v.value;
      kept.kind = v.kind.value_or(config::StepEnvVarKind::kPlain);
    } else {
      kept.kind = config::StepEnvVarKind::kSecret;
      // The mask means the client sent back what it was shown and the secret is unchanged. It must
      // not be encrypted as if it were a new value, which would replace the real secret with the
      // mask text.
      if (v.value == config::kSecretMask) {
        const config::StepEnvVar* same = nullptr;
        if (stored) {
          const auto it =
              std::find_if(stored->begin(), stored->end(), [&](const config::StepEnvVar& s) { return s.key == v.key; });
          if (it != stored->end()) same = &*it;
        }
        // Matching goes by key, so renaming a variable while its value is still masked ends here
        // too.
        if (same == nullptr) {
          return common::Error(
              fmt::format("'{}' shows the mask but no value is stored for it; enter the secret again.", v.key));
        }
        // Copied as stored; encrypting it again would add a second layer.
        kept.value = same->value;
      } else {
        kept.value = secrets::encrypt_secret(keys, v.value);
      }
    }
    out.push_back(std::move(kept));
  }
  return out;
}

// Applies encrypt_env_vars to each step that has a list and returns the first error. Steps pair
// with `stored` by position: the second step looks for its masked secrets in the second stored
// step and nowhere else, so moving a step changes where its masks are looked up.
common::Result<std::vector<config::WorkflowStep>> encrypt_step_secrets(
    const secrets::Keys& keys, const std::vector<config::WorkflowStep>& steps,
    const std::vector<config::WorkflowStep>* stored) {
  std::vector<config::WorkflowStep> out = steps;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (!out[i].env_vars) continue;
    const std::vector<config::StepEnvVar>* stored_vars = nullptr;
    // A step beyond the stored ones, or one whose stored counterpart had no variables, gets null,
    // and a mask in it is refused.
    if (stored && i < stored->size() && (*stored)[i].env_vars) stored_vars = &*(*stored)[i].env_vars;
    auto vars = encrypt_env_vars(keys, *out[i].env_vars, stored_vars);
    if (!vars.ok()) return std::move(vars).error();
    out[i].env_vars = std::move(vars).value();
  }
  return out;
}

net::Async<Response> api_workflows(dashboard::Call<> call) {
  // Filters per caller: a workflow is listed when it is enabled and the user may run it, so others
  // are left out without notice.
  dashboard::SettingsWork work = [](const config::User& user, const config::Velmora& doc) -> Response {
    common::Json list = common::Json::array();
    for (const auto& w : doc.workflows) {
      if (w.enabled && dashboard::user_can_run_workflow(user, w.id)) list.push_back(run_view(w));
    }
    return Response::json(200, common::compact(list));
  };
  co_return co_await dashboard::serve_from_settings(call, std::move(work));
}

net::Async<Response> api_admin_list_workflows(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  common::Json list = common::Json::array();
  // Disabled workflows are listed as well, unlike in api_workflows.
  for (const auto& w : state->settings->load_velmora(state->project_dir).workflows) list.push_back(admin_view(w));
  co_return Response::json(200, common::compact(list));
}

net::Async<Response> api_admin_create_workflow(dashboard::Call<net::JsonObject<WorkflowRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const WorkflowRequest req = std::move(call.body.value);
  // Read once before the edit; the new workflow's id is derived from this moment.
  const auto now = state->clock->wall();
  co_return edit_velmora(*state->settings, state->project_dir,
                         [&](config::Velmora& doc) { return create_in(*state->keys, doc, req, now); });
}

net::Async<Response> api_admin_update_workflow(dashboard::Call<net::JsonObject<WorkflowRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto decoded_id = call.params.decoded("id");
  if (!decoded_id) co_return decoded_id.error().to_response();
  const std::string id = std::move(decoded_id).value();
  const WorkflowRequest req = std::move(call.body.value);
  // The callback refers to locals of this coroutine. That holds because edit_velmora returns a
  // finished Response, not something to await.
  co_return edit_velmora(*state->settings, state->project_dir,
                         [&](config::Velmora& doc) { return update_in(*state->keys, doc, id, req); });
}

net::Async<Response> api_admin_delete_workflow(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto decoded_id = call.params.decoded("id");
  if (!decoded_id) co_return decoded_id.error().to_response();
  const std::string id = std::move(decoded_id).value();
  const auto respond = [](bool success, std::string message, bool deleted, bool disabled) {
    common::Json body = common::Json::object();
    body["success"] = success;
    body["message"] = std::move(message);
    body["deleted"] = deleted;
    body["disabled"] = disabled;
    return Response::json(200, common::compact(body));
  };
  // Asked before the settings are touched: if the run history cannot be read, the request fails
  // and the workflow stays, since removing it might orphan its runs.
  auto seen = state->storage->list_run_workflows();
  if (!seen.ok()) co_return net::Refusal::internal(seen.error().to_string()).to_response();
  const bool has_runs =
      std::any_of(seen->begin(), seen->end(), [&](const storage::RunWorkflow& r) { return r.workflow == id; });
  // Without runs nothing refers to the workflow, so it is taken out of the document altogether.
  if (!has_runs) {
    co_return edit_velmora(*state->settings, state->project_dir, [&](config::Velmora& doc) {
      const auto size = doc.workflows.size();
      std::erase_if(doc.workflows, [&](const config::Workflow& w) { return w.id == id; });
      const bool removed = doc.workflows.size() < size;
      return Edit{respond(removed, std::string(kWorkflowDeleted), removed, false), true};
    });
  }
  // Set by the callback once the workflow is found, so the code after the edit can tell a disabled
  // workflow from a missing one.
  bool disabled = false;
  Response saved = edit_velmora(*state->settings, state->project_dir, [&](config::Velmora& doc) {
    config::Workflow* w = doc.find_workflow(id);
    if (w == nullptr) return Edit{respond(false, std::string(kWorkflowNotFound), false, false), false};
    w->enabled = false;
    disabled = true;
    // The empty response is a placeholder: the real answer needs the run count and is built after
    // the save.
    return Edit{Response{}, true};
  });
  // Returns either the "not found" answer from the callback or the answer of a save that failed.
  // Past this line the disabling is stored.
  if (!disabled || saved.status != 200) co_return saved;
  auto runs = state->storage->load_run_summaries_by_workflow(id);
  // The count only fills the message, so a failed read counts as 0 and does not turn the saved
  // change into an error.
  const std::size_t count = runs.ok() ? runs->size() : 0;
  co_return respond(true, fmt::format(fmt::runtime(kDisabledInstead), count), false, true);
}

net::Async<Response> api_admin_generate_webhook(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto decoded_id = call.params.decoded("id");
  if (!decoded_id) co_return decoded_id.error().to_response();
  const std::string id = std::move(decoded_id).value();
  co_return edit_token(*state->settings, state->project_dir, id, [](config::Workflow* w) {
    auto [token, hash] = config::generate_webhook_token();
    // The document receives only the hash, while the token itself goes out in this answer, so the
    // caller has to keep it. Generating again overwrites the earlier hash, and the old token no
    // longer matches.
    w->webhook_token_hash = std::move(hash);
    common::Json body = common::Json::object();
    body["message"] = kWebhookGenerated;
    body["success"] = true;
    body["token"] = std::move(token);
    return Response::json(200, common::compact(body));
  });
}

net::Async<Response> api_admin_revoke_webhook(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto decoded_id = call.params.decoded("id");
  if (!decoded_id) co_return decoded_id.error().to_response();
  const std::string id = std::move(decoded_id).value();
  co_return edit_token(*state->settings, state->project_dir, id, [](config::Workflow* w) {
    // Clearing an already empty hash changes nothing, so revoking twice succeeds both times.
    w->webhook_token_hash.reset();
    return answer(200, true, std::string(kWebhookRevoked));
  });
}

}  // namespace admin
