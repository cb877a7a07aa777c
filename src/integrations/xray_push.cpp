/*
 * Turns one stored run into an import request for Xray and condenses whatever comes back into a
 * PushOutcome. push_run settles the local conditions first, so a run with nothing to send ends
 * before a secret is decrypted or a request goes out. Cloud and Server then share the sending step
 * and the reading of the reply; they differ in the URL and in where the bearer token comes from.
 * Storing the result is a separate call, left to the caller, that works on the settings document
 * alone.
 */
#include "integrations/xray_push.h"

#include "common/ascii.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/velmora_file.h"
#include "integrations/xray_client.h"
#include "integrations/xray_payload.h"
#include "secrets/secret_crypto.h"

namespace integrations {
namespace {

// Still counts as attempted, so callers record it; the count tells how many tests the document
// held, not how many arrived.
PushOutcome failed(std::string message, std::uint32_t count) {
  return PushOutcome{std::move(message), std::nullopt, count, false, true};
}

PushOutcome not_attempted(std::string_view message) {
  return PushOutcome{std::string(message), std::nullopt, 0, false, false};
}

}  // namespace

PushOutcome push_run(const config::XrayConfig& settings, const report::SavedRun& run,
                     const std::vector<storage::StepInfo>& steps, const std::filesystem::path& report_folder,
                     std::string_view key_prefix, const std::optional<std::string>& test_plan_key,
                     const std::optional<std::string>& test_environment) {
  if (common::js_is_blank(settings.project_key)) return not_attempted(kNoProjectKey);
  std::optional<std::string> plan;
  // A blank key counts as unset and falls through to the settings' default: "  " with a default of
  // " AB-1 " gives "AB-1".
  if (test_plan_key && !common::js_is_blank(*test_plan_key)) {
    plan = std::string(common::js_trim(*test_plan_key));
  } else if (settings.default_test_plan_key && !common::js_is_blank(*settings.default_test_plan_key)) {
    plan = std::string(common::js_trim(*settings.default_test_plan_key));
  }
  const std::string evidence = settings.evidence.value_or("none");
  const auto payload =
      build_execution_payload(settings, run, steps, report_folder, key_prefix, evidence, plan, test_environment);
  if (payload.count == 0) return not_attempted(kNoTests);
  const std::string body = common::compact(payload.document);
  const std::uint32_t count = payload.count;

  auto import = [&](const std::string& url, const std::string& token) {
    const http::Headers headers{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + token}};
    return curl("POST", url, headers, body);
  };
  // Placeholder only: each branch below either assigns a real reply or returns before it is read.
  common::Result<Reply> reply = common::Error("");
  if (const auto* server = std::get_if<config::XrayAuth::Server>(&settings.auth.v)) {
    const std::string url =
        std::string(without_trailing_slashes(server->base_url)) + "/rest/raven/2.0/import/execution";
    reply = import(url, secrets::decrypt_secret(server->token));
  } else {
    const auto& cloud = std::get<config::XrayAuth::Cloud>(settings.auth.v);
    const std::string secret = secrets::decrypt_secret(cloud.client_secret);
    const std::string url = cloud_base() + "/import/execution";
    auto token = authenticate_cloud(cloud.client_id, secret, false);
    if (!token.ok()) return failed(token.error().message(), count);
    reply = import(url, *token);
    // Only a 401 earns a second try, with a token requested anew. A second 401 is not retried but
    // falls to the status check below, which bounds the number of requests.
    if (reply.ok() && reply->status == 401) {
      auto fresh = authenticate_cloud(cloud.client_id, secret, true);
      if (!fresh.ok()) return failed(fresh.error().message(), count);
      reply = import(url, *fresh);
    }
  }
  if (!reply.ok()) return failed(reply.error().message(), count);
  if (reply->status < 200 || reply->status > 299) {
    return failed("Xray import failed (HTTP " + std::to_string(reply->status) +
                      "): " + std::string(common::trim_space(reply->body)),
                  count);
  }
  // A 2xx reply without a readable key is still a success: the message then ends in "to ?." and
  // exec_key stays empty.
  auto key = extract_exec_key(reply->body);
  std::string message = "Pushed " + std::to_string(count) + " test(s) to " + key.value_or("?") + ".";
  return PushOutcome{std::move(message), std::move(key), count, true, true};
}

std::optional<std::string> extract_exec_key(std::string_view body) {
  // The last argument turns parse exceptions off, so a body that is not JSON comes back discarded
  // instead of throwing.
  const auto doc = common::Json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  if (const auto it = doc.find("key"); it != doc.end() && it->is_string()) return it->get<std::string>();
  if (const auto it = doc.find("testExecIssue"); it != doc.end() && it->is_object()) {
    if (const auto k = it->find("key"); k != it->end() && k->is_string()) return k->get<std::string>();
  }
  return std::nullopt;
}

void record_last_push(const std::filesystem::path& project_dir, const PushOutcome& outcome,
                      const common::Clock& clock) {
  // Held from load to save, so the record is added to the current document and not to a stale
  // copy.
  const auto lock = config::velmora_write(project_dir);
  auto doc = config::load_velmora(project_dir);
  if (!doc.xray || !doc.xray->is_object()) return;
  config::XrayLastPush record;
  record.at = common::time_text::format_utc(clock.wall(), "%Y-%m-%dT%H:%M:%S.%3fZ");
  record.exec_key = outcome.exec_key;
  record.ok = outcome.ok;
  record.pushed = outcome.pushed;
  record.message = outcome.message;
  (*doc.xray)["last_push"] = to_json(record);
  (void)config::save_velmora(project_dir, doc);
}

}  // namespace integrations
