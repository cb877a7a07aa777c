/*
 * Serves the dashboard's ReportPortal settings. The two read routes hand a view over the stored
 * section to a shared reader. Save and test decode the form, then continue on the blocking pool,
 * where the admin check comes first and build_config merges the form with the stored record. Save
 * writes that record back under the settings lock; test uses it for one connection attempt and
 * stores nothing.
 */
#include "integrations/rp_routes.h"

#include "common/ascii.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/velmora_file.h"
#include "dashboard/admin_gate.h"
#include "dashboard/save_refusal.h"
#include "integrations/rp_client.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/refusal.h"
#include "secrets/secret_crypto.h"

using integrations::ReportPortalInput;
using integrations::StatusMapInput;

common::Result<StatusMapInput> common::Decoder<StatusMapInput>::decode(const common::Json& v, const Context& cx,
                                                                       const std::string& path) {
  auto obj = Object::open(v, "StatusMapInput", cx, path);
  if (!obj.ok()) return std::move(obj).error();
  StatusMapInput in;
  // Pairs each JSON key with the member it fills; the first entry that fails to decode ends the
  // whole decode with its error. A further status needs a pair here and a line in build_config.
  for (auto [key, member] :
       {std::pair{"passed", &StatusMapInput::passed}, std::pair{"failed", &StatusMapInput::failed},
        std::pair{"flaky", &StatusMapInput::flaky}, std::pair{"skipped", &StatusMapInput::skipped}}) {
    auto entry = obj->optional<std::string>(key);
    if (!entry.ok()) return std::move(entry).error();
    in.*member = std::move(entry).value();
  }
  return in;
}

common::Result<ReportPortalInput> common::Decoder<ReportPortalInput>::decode(const common::Json& v, const Context& cx,
                                                                             const std::string& path) {
  auto obj = Object::open(v, "ReportPortalInput", cx, path);
  if (!obj.ok()) return std::move(obj).error();
  ReportPortalInput in;
  auto enabled = obj->or_default<bool>("enabled", false);
  if (!enabled.ok()) return std::move(enabled).error();
  in.enabled = *enabled;
  for (auto [key, member] :
       {std::pair{"endpoint", &ReportPortalInput::endpoint}, std::pair{"project", &ReportPortalInput::project}}) {
    auto text = obj->or_default<std::string>(key, std::string());
    if (!text.ok()) return std::move(text).error();
    in.*member = std::move(text).value();
  }
  // These stay optional because build_config has its own answer for a missing value: keep the
  // stored token, or leave the default mode and launch name.
  for (auto [key, member] :
       {std::pair{"token", &ReportPortalInput::token}, std::pair{"launchName", &ReportPortalInput::launch_name},
        std::pair{"mode", &ReportPortalInput::mode}}) {
    auto text = obj->optional<std::string>(key);
    if (!text.ok()) return std::move(text).error();
    in.*member = std::move(text).value();
  }
  // Decoded through the StatusMapInput decoder above.
  auto map = obj->optional<StatusMapInput>("statusMap");
  if (!map.ok()) return std::move(map).error();
  in.status_map = std::move(map).value();
  return in;
}

namespace integrations {
namespace {

using dashboard::AppState;
using net::Response;

// A section that cannot be read counts as no stored settings. A save then has no token or last
// push to carry over, so an enabled form must bring its token again.
std::optional<config::ReportPortalConfig> stored_of(const config::Velmora& doc) {
  auto cfg = config::reportportal_section(doc.reportportal);
  if (!cfg.ok()) return std::nullopt;
  return std::move(cfg).value();
}

// The HTTP status is 200 also for a refused form or a failed test, so the client has to look at
// the "success" or "ok" field.
Response json_reply(const common::SortedJson& body) { return Response::json(200, common::compact(body)); }

}  // namespace

std::string build_status_map(const std::optional<std::string>& entry, const std::string& fallback) {
  if (entry && !common::js_is_blank(*entry)) return std::string(common::js_trim(*entry));
  return fallback;
}

// Normalises first, then validates, then resolves the token. Most checks apply when the form is
// enabled, so a disabled one can be saved half filled. From the stored record just the token and
// the last push can survive; mode, launch name and status map come from the form or fall back to
// defaults.
common::Result<config::ReportPortalConfig, std::string> build_config(
    ReportPortalInput input, const std::optional<config::ReportPortalConfig>& stored) {
  config::ReportPortalConfig cfg;
  // Trimming spaces and trailing slashes happens before the comparison with the stored endpoint,
  // so a form that differs just in a final slash still keeps its token.
  std::string_view endpoint = common::js_trim(input.endpoint);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  cfg.endpoint = std::string(endpoint);
  cfg.project = std::string(common::js_trim(input.project));
  if (input.enabled) {
    // The lower-case copy serves the scheme check; the endpoint is stored with the case the user
    // typed.
    const std::string lower = common::to_lower(cfg.endpoint);
    if (cfg.endpoint.empty()) return std::string(kEndpointRequired);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) return std::string(kEndpointScheme);
    if (cfg.project.empty()) return std::string(kProjectRequired);
  }
  const auto& token = input.token;
  // A missing, blank or masked token means "unchanged". The mask has to be recognised, since the
  // form may send back what a masked reply showed, and it would otherwise be encrypted as the new
  // token.
  if (token && !common::js_is_blank(*token) && *token != config::kSecretMask) {
    cfg.token = secrets::encrypt_secret(common::js_trim(*token));
  } else if (stored && stored->endpoint == cfg.endpoint) {
    cfg.token = stored->token;
  }
  // Must follow the token step. A masked token with a changed endpoint resolves to empty and is
  // refused here when enabled.
  if (input.enabled && cfg.token.empty()) return std::string(kTokenRequired);
  // Any other mode, or none, leaves the default of ReportPortalConfig.
  if (input.mode == "api" || input.mode == "junit") cfg.mode = input.mode;
  if (input.launch_name && !common::js_is_blank(*input.launch_name)) {
    cfg.launch_name = std::string(common::js_trim(*input.launch_name));
  }
  if (input.status_map) {
    // A default-constructed map supplies the label for each entry the form left blank.
    const config::RpStatusMap d;
    cfg.status_map = config::RpStatusMap{
        build_status_map(input.status_map->passed, d.passed), build_status_map(input.status_map->failed, d.failed),
        build_status_map(input.status_map->flaky, d.flaky), build_status_map(input.status_map->skipped, d.skipped)};
  }
  // The save replaces the whole section, so the last push would vanish from the status route
  // without this copy.
  if (stored) cfg.last_push = stored->last_push;
  cfg.enabled = input.enabled;
  return cfg;
}

// Differs from api_status below in the view alone: this one shows the settings masked, the other
// the last push.
net::Async<Response> api_get_config(std::shared_ptr<AppState> state, net::Request request, dashboard::PathParams) {
  dashboard::admin::SettingsView view = dashboard::admin::masked_view(stored_of);
  co_return co_await dashboard::admin::read_settings(std::move(state), std::move(request), std::move(view));
}

net::Async<Response> api_status(std::shared_ptr<AppState> state, net::Request request, dashboard::PathParams) {
  dashboard::admin::SettingsView view = dashboard::admin::last_push_view(stored_of);
  co_return co_await dashboard::admin::read_settings(std::move(state), std::move(request), std::move(view));
}

// The work runs on the blocking pool because it waits for a lock and touches the disk. The lambda
// owns the headers and the form, and is mutable so that it can move the form into build_config.
net::Async<Response> api_set_config(std::shared_ptr<AppState> state, net::Request request, dashboard::PathParams) {
  auto body = net::JsonObject<ReportPortalInput>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  auto work = [state, headers = std::move(request.headers), in = std::move(body->value)]() mutable -> Response {
    if (auto refused = dashboard::admin::refuse_non_admin(*state, headers)) return std::move(*refused);
    // Has to be read before the form is moved into build_config further down.
    const bool plain_http = dashboard::admin::clear_text_remote(in.endpoint);
    // Held from load to save. record_last takes the same lock, so a push that finishes meanwhile
    // cannot lose its record to this save, or the other way round.
    const auto lock = config::velmora_write(state->project_dir);
    auto doc = config::load_velmora(state->project_dir);
    auto cfg = build_config(std::move(in), stored_of(doc));
    if (!cfg.ok()) return json_reply({{"message", cfg.error()}, {"success", false}});
    doc.reportportal = to_json(*cfg);
    // Settings that could not be read were set aside: their save is refused, never
    // answered as saved (nor is any other save that did not reach the disk).
    if (auto saved = config::save_velmora(state->project_dir, doc); !saved.ok())
      return dashboard::save_refusal(saved.error());
    // The reply is built from the masked copy, not from the record just stored.
    common::SortedJson reply = {{"message", std::string(kSaved)},
                                {"reportportal", common::sorted_copy(to_json(cfg->masked()))},
                                {"success", true}};
    // A warning does not stop the save; it is added to a successful reply.
    if (plain_http) reply["warning"] = std::string(kClearTextWarning);
    return json_reply(reply);
  };
  co_return co_await net::on_blocking_pool(std::move(work));
}

net::Async<Response> api_test(std::shared_ptr<AppState> state, net::Request request, dashboard::PathParams) {
  auto body = net::JsonObject<ReportPortalInput>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  auto work = [state, headers = std::move(request.headers), in = std::move(body->value)]() mutable -> Response {
    if (auto refused = dashboard::admin::refuse_non_admin(*state, headers)) return std::move(*refused);
    // Tests the form as it stands, before any save, with the stored token filled in where the form
    // left it unchanged. Nothing is written, so no write lock is taken.
    auto cfg = build_config(std::move(in), stored_of(config::load_velmora(state->project_dir)));
    if (!cfg.ok()) return json_reply({{"message", cfg.error()}, {"ok", false}});
    // build_config yields the token encrypted, whether new or kept, so it is decrypted just before
    // use; an empty one skips decryption.
    const std::string token = cfg->token.empty() ? std::string() : secrets::decrypt_secret(cfg->token);
    const auto [ok, message] = ::integrations::client::test_connection(*cfg, token);
    return json_reply({{"message", message}, {"ok", ok}});
  };
  auto answer = co_await net::on_blocking_pool(std::move(work));
  // The work itself never answers 500: that is the pool's answer for a task that did not run.
  if (answer.status == 500) co_return json_reply({{"message", std::string(kTestFailedToRun)}, {"ok", false}});
  co_return answer;
}

}  // namespace integrations
