/*
 * Serves the Xray settings of a project over HTTP and starts a manual push. Handlers that write or
 * talk to Xray move their work to the blocking pool, where the admin check comes first and file
 * and network access follow. Save and test share one path for credentials: credentials_of trims
 * them and resolve_secret decides between the sent secret and the stored one. The push handler
 * reads the settings once, gathers the run's data, hands both to push_run and records the outcome
 * if a push was attempted.
 */
#include "integrations/xray_routes.h"

#include "common/ascii.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/admin_gate.h"
#include "dashboard/save_refusal.h"
#include "integrations/xray_client.h"
#include "integrations/xray_push.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/path_param.h"
#include "net/query.h"
#include "net/refusal.h"
#include "secrets/secret_crypto.h"

// Decodes field by field and stops at the first error. Only "auth" must be present. The optional
// fields stay empty when not sent, which save relies on to tell "not sent" from a value and to
// choose its fallbacks.
common::Result<integrations::xray::XrayConfigInput> common::Decoder<integrations::xray::XrayConfigInput>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  auto obj = Object::open(v, "XrayConfigInput", cx, path);
  if (!obj.ok()) return std::move(obj).error();
  integrations::xray::XrayConfigInput in;
  auto enabled = obj->or_default<bool>("enabled", false);
  if (!enabled.ok()) return std::move(enabled).error();
  in.enabled = *enabled;
  auto key = obj->or_default<std::string>("projectKey", std::string());
  if (!key.ok()) return std::move(key).error();
  in.project_key = std::move(key).value();
  auto plan = obj->optional<std::string>("defaultTestPlanKey");
  if (!plan.ok()) return std::move(plan).error();
  in.default_test_plan_key = std::move(plan).value();
  auto map = obj->optional<config::XrayStatusMap>("statusMap");
  if (!map.ok()) return std::move(map).error();
  in.status_map = std::move(map).value();
  auto evidence = obj->optional<std::string>("evidence");
  if (!evidence.ok()) return std::move(evidence).error();
  in.evidence = std::move(evidence).value();
  auto creds = obj->required<config::XrayAuth>("auth");
  if (!creds.ok()) return std::move(creds).error();
  in.auth = std::move(creds).value();
  return in;
}

namespace integrations::xray {
namespace {

using dashboard::AppState;
using net::Response;

// The stored section; none when absent or unreadable.
std::optional<config::XrayConfig> stored_of(const config::Velmora& doc) {
  // An unreadable section counts as absent, so a save over it starts without a stored secret,
  // evidence mode or last push.
  auto cfg = config::xray_section(doc.xray);
  if (!cfg.ok()) return std::nullopt;
  return std::move(cfg).value();
}

// The body's credentials trimmed, with the secret resolved against the stored record.
config::XrayAuth credentials_of(const XrayConfigInput& in, const std::optional<config::XrayConfig>& stored) {
  config::XrayAuth out = in.auth;
  if (auto* c = std::get_if<config::XrayAuth::Cloud>(&out.v)) c->client_id = std::string(common::js_trim(c->client_id));
  if (auto* s = std::get_if<config::XrayAuth::Server>(&out.v)) s->base_url = std::string(common::js_trim(s->base_url));
  // Comes after the trimming and replaces the sent text, so the result never carries the secret as
  // typed: it is newly encrypted, taken from the store or empty.
  out.secret() = resolve_secret(out, stored);
  return out;
}

Response json_reply(const common::SortedJson& body) { return Response::json(200, common::compact(body)); }

Response save(AppState& state, const XrayConfigInput& in) {
  const std::string project_key(common::js_trim(in.project_key));
  auto refused = [](std::string_view message) {
    return json_reply({{"message", std::string(message)}, {"success", false}});
  };
  if (project_key.empty()) return refused(kProjectKeyRequired);
  // Taken before the load and held past the save: the secret and last push carried over below must
  // come from the very document being replaced.
  const auto lock = config::velmora_write(state.project_dir);
  auto doc = config::load_velmora(state.project_dir);
  const auto stored = stored_of(doc);
  std::optional<std::string> warning;
  // The checks look at the sent input before anything is built, so a refusal leaves the stored
  // document untouched.
  if (const auto* c = std::get_if<config::XrayAuth::Cloud>(&in.auth.v)) {
    if (common::js_is_blank(c->client_id)) return refused(kCloudNeedsClientId);
  } else {
    const std::string_view url = common::js_trim(std::get<config::XrayAuth::Server>(in.auth.v).base_url);
    if (!url.starts_with("http://") && !url.starts_with("https://")) return refused(kServerNeedsUrl);
    // Only a warning: the save goes on and the text is added to the successful answer.
    if (dashboard::admin::clear_text_remote(url)) warning = std::string(kClearTextWarning);
  }
  // Built from scratch and stored in place of the whole section, so anything not set here is lost.
  // A blank plan key therefore clears the stored one.
  config::XrayConfig cfg;
  cfg.auth = credentials_of(in, stored);
  cfg.project_key = project_key;
  if (in.default_test_plan_key && !common::js_is_blank(*in.default_test_plan_key)) {
    cfg.default_test_plan_key = std::string(common::js_trim(*in.default_test_plan_key));
  }
  // A status map that was not sent is not taken from the stored settings; it goes back to the
  // defaults of the deployment now chosen.
  cfg.status_map = in.status_map         ? *in.status_map
                   : cfg.auth.is_cloud() ? config::XrayStatusMap::default_cloud()
                                         : config::XrayStatusMap::default_server();
  // The sent mode wins, then the stored one, then "none": a body without evidence over a stored
  // "all" keeps "all".
  cfg.evidence = in.evidence ? *in.evidence : stored && stored->evidence ? *stored->evidence : std::string("none");
  // The last push is not part of the body, so without this line every save would erase it.
  if (stored) cfg.last_push = stored->last_push;
  cfg.enabled = in.enabled;
  doc.xray = to_json(cfg);
  // Settings that could not be read were set aside: their save is refused, never answered
  // as saved (nor is any other save that did not reach the disk).
  if (auto saved = config::save_velmora(state.project_dir, doc); !saved.ok())
    return dashboard::save_refusal(saved.error());
  // Answers with the masked form; the unmasked one goes only to the document.
  common::SortedJson body = {
      {"message", std::string(kSaved)}, {"success", true}, {"xray", common::sorted_copy(to_json(cfg.masked()))}};
  if (warning) body["warning"] = *warning;
  return json_reply(body);
}

}  // namespace

Response error_reply(std::uint16_t status, std::string_view message) {
  common::Json body = common::Json::object();
  body["message"] = message;
  body["ok"] = false;
  return Response::json(status, common::compact(body));
}

std::string resolve_secret(const config::XrayAuth& sent, const std::optional<config::XrayConfig>& stored) {
  const std::string& secret = sent.secret();
  // The mask is what a client gets in place of the secret, so receiving it back means "unchanged";
  // encrypting it would replace the real secret with the mask.
  if (!common::js_is_blank(secret) && secret != std::string_view(config::kSecretMask))
    return secrets::encrypt_secret(secret);
  // A secret of the other deployment is useless here, so switching between Cloud and Server
  // without a new secret yields an empty one.
  if (!stored || stored->auth.is_cloud() != sent.is_cloud()) return {};
  // A kept token goes only to the address it was entered for.
  if (const auto* s = std::get_if<config::XrayAuth::Server>(&sent.v)) {
    // Cannot throw: the check above made sure both sides are the same deployment.
    const auto& was = std::get<config::XrayAuth::Server>(stored->auth.v);
    if (common::js_trim(s->base_url) != common::js_trim(was.base_url)) return {};
  }
  return stored->auth.secret();
}

net::Async<Response> api_xray_config(std::shared_ptr<AppState> state, net::Request request, dashboard::PathParams) {
  dashboard::admin::SettingsView view = dashboard::admin::masked_view(stored_of);
  co_return co_await dashboard::admin::read_settings(std::move(state), std::move(request), std::move(view));
}

net::Async<Response> api_xray_status(std::shared_ptr<AppState> state, net::Request request, dashboard::PathParams) {
  dashboard::admin::SettingsView view = dashboard::admin::last_push_view(stored_of);
  co_return co_await dashboard::admin::read_settings(std::move(state), std::move(request), std::move(view));
}

net::Async<Response> api_xray_set_config(std::shared_ptr<AppState> state, net::Request request, dashboard::PathParams) {
  auto body = net::JsonObject<XrayConfigInput>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  // The job owns what it uses: the headers for the admin check, the decoded body, and a share of
  // the state that keeps it alive while the job runs.
  auto work = [state, headers = std::move(request.headers), in = std::move(body->value)]() -> Response {
    if (auto refused = dashboard::admin::refuse_non_admin(*state, headers)) return std::move(*refused);
    return save(*state, in);
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

net::Async<Response> api_xray_test(std::shared_ptr<AppState> state, net::Request request, dashboard::PathParams) {
  auto body = net::JsonObject<XrayConfigInput>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  auto work = [state, headers = std::move(request.headers), in = std::move(body->value)]() -> Response {
    if (auto refused = dashboard::admin::refuse_non_admin(*state, headers)) return std::move(*refused);
    // Tests the credentials as sent, not the saved ones, and writes nothing. A blank or masked
    // secret is filled in from the store, so a form can be tested without typing the secret again.
    const auto creds = credentials_of(in, stored_of(config::load_velmora(state->project_dir)));
    const auto [ok, message] = ::integrations::test_connection(creds);
    // A failed connection is still a 200; the client has to read "ok".
    return json_reply({{"message", message}, {"ok", ok}});
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

net::Async<Response> api_xray_push(std::shared_ptr<AppState> state, net::Request request,
                                   dashboard::PathParams params) {
  // An undecodable id names no run: answered 404 after the admin check.
  std::optional<std::string> id = net::decode_path_param(params.get("runId").value_or(""));
  auto work = [state, headers = std::move(request.headers), id = std::move(id)]() -> Response {
    if (auto refused = dashboard::admin::refuse_non_admin(*state, headers)) return std::move(*refused);
    // A snapshot for reading, taken without the write lock so that a slow push does not block
    // saves. record_last_push loads the document again under the lock.
    const auto doc = config::load_velmora(state->project_dir);
    const auto stored = stored_of(doc);
    // "enabled" has to be checked here because push_run does not look at it.
    if (!stored || !stored->enabled || common::js_is_blank(stored->project_key))
      return error_reply(400, kConfigureFirst);
    if (!id) return error_reply(404, kRunNotFound);
    auto run = state->storage->load_run(*id);
    // Two levels: a failed load is a 500, while a load that worked but found no run is a 404.
    if (!run.ok()) return net::Refusal::status(500).to_response();
    if (!*run) return error_reply(404, kRunNotFound);
    auto steps = state->storage->load_steps(*id);
    const auto report_folder = state->storage->html_report_path(*id).value_or(std::filesystem::path());
    std::optional<std::string> plan;
    std::optional<std::string> environment;
    if (const auto& workflow = (*run)->workflow) {
      // When the run's workflow no longer exists, both values stay empty and push_run falls back
      // to the default test plan.
      for (const auto& w : doc.workflows) {
        if (w.id != *workflow) continue;
        plan = w.xray_test_plan_key;
        environment = w.xray_test_environment;
        break;
      }
    }
    const auto outcome =
        ::integrations::push_run(*stored, **run, steps.ok() ? *steps : std::vector<storage::StepInfo>{}, report_folder,
                                 doc.project_settings.testcase_id_prefix, plan, environment);
    // Returns before recording, so a push stopped by its own checks does not overwrite the last
    // real one.
    if (!outcome.attempted) return error_reply(400, outcome.message);
    ::integrations::record_last_push(state->project_dir, outcome);
    common::Json body = common::Json::object();
    body["execKey"] = common::text_or_null(outcome.exec_key);
    body["message"] = outcome.message;
    body["ok"] = outcome.ok;
    body["pushed"] = outcome.pushed;
    // A failed push answers 502 with the same fields as a success, so a client can read the
    // message and count either way.
    return Response::json(outcome.ok ? 200 : 502, common::compact(body));
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

}  // namespace integrations::xray
