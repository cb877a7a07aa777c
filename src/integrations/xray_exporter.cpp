/*
 * Checks and completes the Xray form, pushes a stored run to Xray and keeps the outcome with the
 * project's settings. A decoded form is either refused with a message or built into a config whose
 * secret is newly encrypted or taken from the stored record. A push turns such a config and a run
 * into a document, posts it to Cloud or Server and returns an outcome value. The two ways in,
 * after a workflow run and by hand through the route, share the push and the recording; a push
 * that was not attempted is reported but not recorded.
 */
#include "integrations/xray_exporter.h"

#include "common/ascii.h"
#include "common/console.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/admin_gate.h"
#include "dashboard/app_state.h"
#include "integrations/xray_client.h"
#include "integrations/xray_payload.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/path_param.h"
#include "net/query.h"
#include "net/refusal.h"
#include "secrets/secret_crypto.h"

// Decoding stops at the first field that fails. Only `auth` has to be present: a missing project
// key becomes an empty string, which early_refusal() answers with its own message, and the
// optional fields stay unset so that build() can tell them from given ones.
common::Result<integrations::XrayConfigInput> common::Decoder<integrations::XrayConfigInput>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  auto obj = Object::open(v, "XrayConfigInput", cx, path);
  if (!obj.ok()) return std::move(obj).error();
  integrations::XrayConfigInput in;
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

namespace integrations {
namespace {

using dashboard::AppState;
using net::Response;

// The body's credentials trimmed, with the secret resolved against the stored record.
config::XrayAuth credentials_of(const secrets::Keys& keys, const XrayConfigInput& in,
                                const std::optional<config::XrayConfig>& stored) {
  config::XrayAuth out = in.auth;
  if (auto* c = std::get_if<config::XrayAuth::Cloud>(&out.v)) c->client_id = std::string(common::js_trim(c->client_id));
  if (auto* s = std::get_if<config::XrayAuth::Server>(&out.v)) s->base_url = std::string(common::js_trim(s->base_url));
  // `out` still holds the secret as it was sent until this assignment replaces it with the stored
  // form. It comes after the trimming, so the resolver sees the cleaned base URL.
  out.secret() = XrayExporter::resolve_secret(keys, out, stored);
  return out;
}

// `attempted` is true here, so both callers record the outcome, and `count` still tells how many
// tests the document held.
PushOutcome failed(std::string message, std::uint32_t count) {
  return PushOutcome{std::move(message), std::nullopt, count, false, true};
}

// With `attempted` false the callers only report the message and leave the last push alone.
PushOutcome not_attempted(std::string_view message) {
  return PushOutcome{std::string(message), std::nullopt, 0, false, false};
}

}  // namespace

// The header declares this instantiation extern, so the code for these routes is generated here;
// without this line the link would lack it.
template struct ExporterRoutes<XrayExporter>;

std::optional<std::string_view> XrayExporter::early_refusal(const Input& in) {
  if (common::js_is_blank(in.project_key)) return kProjectKeyRequired;
  return std::nullopt;
}

// Returns the first complaint as text, before the secret is resolved. The project key is not
// checked here: that is the part of early_refusal().
common::Result<config::XrayConfig, std::string> XrayExporter::build(const secrets::Keys& keys, const Input& in,
                                                                    const std::optional<Config>& stored) {
  if (const auto* c = std::get_if<config::XrayAuth::Cloud>(&in.auth.v)) {
    if (common::js_is_blank(c->client_id)) return std::string(kCloudNeedsClientId);
  } else {
    // Tested in its trimmed form, which is also the form that credentials_of() puts into the
    // config.
    const std::string_view url = common::js_trim(std::get<config::XrayAuth::Server>(in.auth.v).base_url);
    if (!url.starts_with("http://") && !url.starts_with("https://")) return std::string(kServerNeedsUrl);
  }
  config::XrayConfig cfg;
  cfg.auth = credentials_of(keys, in, stored);
  cfg.project_key = std::string(common::js_trim(in.project_key));
  if (in.default_test_plan_key && !common::js_is_blank(*in.default_test_plan_key)) {
    cfg.default_test_plan_key = std::string(common::js_trim(*in.default_test_plan_key));
  }
  // An absent map takes the preset of the deployment being saved, not the stored map, so a switch
  // from Server to Cloud also switches the status names.
  cfg.status_map = in.status_map         ? *in.status_map
                   : cfg.auth.is_cloud() ? config::XrayStatusMap::default_cloud()
                                         : config::XrayStatusMap::default_server();
  // Here the stored value does count: nothing in the form and "all" in the record gives "all".
  cfg.evidence = in.evidence ? *in.evidence : stored && stored->evidence ? *stored->evidence : std::string("none");
  // The form has no field for the last push, so without this line the new config would lose it.
  if (stored) cfg.last_push = stored->last_push;
  cfg.enabled = in.enabled;
  return cfg;
}

std::optional<std::string_view> XrayExporter::warning(const Input& in) {
  const auto* server = std::get_if<config::XrayAuth::Server>(&in.auth.v);
  if (server == nullptr || !dashboard::admin::clear_text_remote(common::js_trim(server->base_url))) return std::nullopt;
  return kClearTextWarning;
}

std::pair<bool, std::string> XrayExporter::test_connection(const secrets::Keys& keys, const Input& in,
                                                           const std::optional<Config>& stored) {
  // Resolves the secret just as build() does, so a masked field tests the stored secret, but
  // nothing is saved.
  return integrations::test_connection(keys, credentials_of(keys, in, stored));
}

// The result is in stored form: a newly typed secret is encrypted, a kept one is copied without
// being decrypted, and an empty string means that there was nothing to keep.
std::string XrayExporter::resolve_secret(const secrets::Keys& keys, const config::XrayAuth& sent,
                                         const std::optional<Config>& stored) {
  const std::string& secret = sent.secret();
  if (!config::keeps_stored_secret(secret)) return secrets::encrypt_secret(keys, secret);
  // A Cloud client secret is no use as a Server token, so a change of deployment keeps nothing.
  if (!stored || stored->auth.is_cloud() != sent.is_cloud()) return {};
  // A kept token goes only to the address it was entered for.
  if (const auto* s = std::get_if<config::XrayAuth::Server>(&sent.v)) {
    const auto& was = std::get<config::XrayAuth::Server>(stored->auth.v);
    // Only outer white space is ignored: a "/" added to the end of the same URL already counts as
    // a change and yields an empty secret.
    if (common::js_trim(s->base_url) != common::js_trim(was.base_url)) return {};
  }
  return stored->auth.secret();
}

PushOutcome XrayExporter::push(const secrets::Keys& keys, const Config& settings, const RunPush& job) {
  if (common::js_is_blank(settings.project_key)) return not_attempted(kNoProjectKey);
  const auto payload = build_execution_payload(settings, job);
  // Both early exits come before any decryption or request, so a run without tests does not even
  // ask for a token.
  if (payload.count == 0) return not_attempted(kNoTests);
  const std::string body = common::compact(payload.document);
  const std::uint32_t count = payload.count;

  // Holds the body by reference, so the second import after a 401 sends exactly the same text.
  auto import = [&](const std::string& url, const std::string& token) {
    const http::Headers headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    return curl("POST", url, headers, body);
  };
  // A placeholder: each branch below overwrites it or returns, so its empty message is not
  // reported.
  common::Result<Reply> reply = common::Error("");
  if (const auto* server = std::get_if<config::XrayAuth::Server>(&settings.auth.v)) {
    const std::string url =
        std::string(without_trailing_slashes(server->base_url)) + "/rest/raven/2.0/import/execution";
    reply = import(url, secrets::decrypt_secret(keys, server->token));
  } else {
    const auto& cloud = std::get<config::XrayAuth::Cloud>(settings.auth.v);
    // Decrypted once, for the first token request and for the forced one.
    const std::string secret = secrets::decrypt_secret(keys, cloud.client_secret);
    const std::string url = cloud_base() + "/import/execution";
    auto token = authenticate_cloud(cloud.client_id, secret, false);
    if (!token.ok()) return failed(token.error().message(), count);
    reply = import(url, *token);
    // A cached token can be refused before its noted expiry, so a 401 earns one forced token and
    // one more import. A second 401 is not retried and falls to the status check below.
    if (reply.ok() && reply->status == 401) {
      auto fresh = authenticate_cloud(cloud.client_id, secret, true);
      if (!fresh.ok()) return failed(fresh.error().message(), count);
      reply = import(url, *fresh);
    }
  }
  if (!reply.ok()) return failed(reply.error().message(), count);
  // Any 2xx passes, unlike the token request, which accepts 200 alone.
  if (reply->status < 200 || reply->status > 299) {
    return failed("Xray import failed (HTTP " + std::to_string(reply->status) +
                      "): " + std::string(common::trim_space(reply->body)),
                  count);
  }
  auto key = extract_exec_key(reply->body);
  // Built before `key` is moved into the outcome. Twelve tests and the key ABC-7 give "Pushed 12
  // test(s) to ABC-7."; a reply without a key is still a success and shows "?".
  std::string message = "Pushed " + std::to_string(count) + " test(s) to " + key.value_or("?") + ".";
  return PushOutcome{std::move(message), std::move(key), count, true, true};
}

// Parses without exceptions, so a body that is not a JSON object simply gives no key. A "key" that
// is not a string does not end the search: {"key": 5, "testExecIssue": {"key": "ABC-7"}} yields
// ABC-7.
std::optional<std::string> extract_exec_key(std::string_view body) {
  const auto doc = common::Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  if (const auto it = doc.find("key"); it != doc.end() && it->is_string()) return it->get<std::string>();
  if (const auto it = doc.find("testExecIssue"); it != doc.end() && it->is_object()) {
    if (const auto k = it->find("key"); k != it->end() && k->is_string()) return k->get<std::string>();
  }
  return std::nullopt;
}

void XrayExporter::record_last_push(config::Settings& settings, const std::filesystem::path& project_dir,
                                    const PushOutcome& outcome, const common::Clock& clock) {
  config::XrayLastPush record;
  record.at = common::time_text::format_utc(clock.wall(), "%Y-%m-%dT%H:%M:%S.%3fZ");
  // Unset for a failed push, whose record then names no execution.
  record.exec_key = outcome.id;
  record.ok = outcome.ok;
  record.pushed = outcome.pushed;
  record.message = outcome.message;
  store_last_push<XrayExporter>(settings, project_dir, record);
}

void XrayExporter::push_after_run(const secrets::Keys& keys, config::Settings& settings, const runs::XrayPush& job) {
  // The Xray section comes from the job's settings, while the outcome is written through
  // `settings`. The log line tells an absent section from one that could not be read.
  auto section = config::xray_section(job.settings);
  if (!section.ok() || !*section) {
    const std::string why = section.ok() ? "no Xray settings" : section.error().message();
    common::err_line("  [xray] run " + job.run.id + ": not pushed - " + why);
    return;
  }
  const auto outcome = push(keys, **section,
                            {.run = job.run,
                             .steps = job.steps,
                             .report_folder = job.html_report,
                             .key_prefix = job.testcase_id_prefix,
                             .test_plan_key = job.test_plan_key,
                             .test_environment = job.test_environment});
  // Returning here leaves the previous last push in place.
  if (!outcome.attempted) {
    common::err_line("  [xray] run " + job.run.id + ": not pushed - " + outcome.message);
    return;
  }
  record_last_push(settings, job.project_dir, outcome);
  if (!outcome.ok) common::err_line("  [xray] push failed: " + outcome.message);
}

net::Async<Response> XrayExporter::api_push(dashboard::Call<> call) {
  std::shared_ptr<AppState> state = call.state;
  // An undecodable id names no run: answered 404 after the admin check.
  std::optional<std::string> id = net::decode_path_param(call.params.get("runId").value_or(""));
  // Runs on the blocking pool, since it reads storage and waits for requests. The lambda owns a
  // shared_ptr and the decoded id, so neither depends on the call object.
  auto work = [state, id = std::move(id)]() -> Response {
    const auto doc = state->settings->load_velmora(state->project_dir);
    const auto stored = stored_of<XrayExporter>(doc);
    // Checked before the run is looked up, so an unknown run answers 400 until Xray is configured
    // and enabled, and 404 after that.
    if (!stored || !stored->enabled || common::js_is_blank(stored->project_key))
      return dashboard::ok_answer(400, false, kConfigureFirst);
    if (!id) return dashboard::ok_answer(404, false, kRunNotFound);
    auto run = state->storage->load_run(*id);
    if (!run.ok()) return net::Refusal::status(500).to_response();
    if (!*run) return dashboard::ok_answer(404, false, kRunNotFound);
    // A failure here is tolerated: the empty step list used below makes the payload fall back to
    // the run's own report.
    auto steps = state->storage->load_steps(*id);
    const auto report_folder = state->storage->html_report_path(*id).value_or(std::filesystem::path());
    std::optional<std::string> plan;
    std::optional<std::string> environment;
    if (const auto& workflow = (*run)->workflow) {
      // A workflow that is no longer in the settings leaves both values unset, and the payload
      // then uses the default test plan.
      for (const auto& w : doc.workflows) {
        if (w.id != *workflow) continue;
        plan = w.xray_test_plan_key;
        environment = w.xray_test_environment;
        break;
      }
    }
    const auto step_list = steps.ok() ? *steps : std::vector<storage::StepInfo>{};
    const auto outcome = push(*state->keys, *stored,
                              {.run = **run,
                               .steps = step_list,
                               .report_folder = report_folder,
                               .key_prefix = doc.project_settings.testcase_id_prefix,
                               .test_plan_key = plan,
                               .test_environment = environment});
    if (!outcome.attempted) return dashboard::ok_answer(400, false, outcome.message);
    // Recorded before the answer is built, for failed pushes too.
    record_last_push(*state->settings, state->project_dir, outcome);
    common::Json body = common::Json::object();
    body["execKey"] = common::text_or_null(outcome.id);
    body["message"] = outcome.message;
    body["ok"] = outcome.ok;
    body["pushed"] = outcome.pushed;
    // A failed push answers 502 with the same fields, its "execKey" null.
    return Response::json(outcome.ok ? 200 : 502, common::compact(body));
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

}  // namespace integrations
