/*
 * Turns a ReportPortal settings form into a stored record and pushes recorded runs with it. A form
 * passes through the decoders, which check types only, then through build, which normalises and
 * judges the values; saving and connection testing share that path. A push decrypts the token,
 * builds either a JUnit document or a launch from the run, and hands it to the client.
 * push_after_run adds the conditions for an automatic push, and stores the outcome in the
 * project's settings.
 */
#include "integrations/rp_exporter.h"

#include "common/ascii.h"
#include "common/console.h"
#include "common/js_trim.h"
#include "common/json_write.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/admin_gate.h"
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
  // Member pointers let one loop fill the four fields; the first entry of a wrong type ends the
  // decoding. An absent entry stays empty and gets its default in build.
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
  // A missing endpoint or project decodes as empty text, so build decides whether that is
  // acceptable and words the refusal.
  for (auto [key, member] :
       {std::pair{"endpoint", &ReportPortalInput::endpoint}, std::pair{"project", &ReportPortalInput::project}}) {
    auto text = obj->or_default<std::string>(key, std::string());
    if (!text.ok()) return std::move(text).error();
    in.*member = std::move(text).value();
  }
  // These stay optional so that build can tell an absent value from one that was sent.
  for (auto [key, member] :
       {std::pair{"token", &ReportPortalInput::token}, std::pair{"launchName", &ReportPortalInput::launch_name},
        std::pair{"mode", &ReportPortalInput::mode}}) {
    auto text = obj->optional<std::string>(key);
    if (!text.ok()) return std::move(text).error();
    in.*member = std::move(text).value();
  }
  auto map = obj->optional<StatusMapInput>("statusMap");
  if (!map.ok()) return std::move(map).error();
  in.status_map = std::move(map).value();
  return in;
}

namespace integrations {
namespace {

// A blank entry counts as absent: "  " gives the fallback, " passed " gives "passed".
std::string status_name(const std::optional<std::string>& entry, const std::string& fallback) {
  if (entry && !common::js_is_blank(*entry)) return std::string(common::js_trim(*entry));
  return fallback;
}

}  // namespace

template struct ExporterRoutes<ReportPortalExporter>;

common::Result<config::ReportPortalConfig, std::string> ReportPortalExporter::build(
    const secrets::Keys& keys, const Input& input, const std::optional<Config>& stored) {
  config::ReportPortalConfig cfg;
  std::string_view endpoint = common::js_trim(input.endpoint);
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  cfg.endpoint = std::string(endpoint);
  cfg.project = std::string(common::js_trim(input.project));
  // A disabled target may be saved half filled in; the required fields are enforced only when it
  // is enabled.
  if (input.enabled) {
    if (cfg.endpoint.empty()) return std::string(kEndpointRequired);
    if (!common::has_http_scheme(cfg.endpoint)) return std::string(kEndpointScheme);
    if (cfg.project.empty()) return std::string(kProjectRequired);
  }
  const auto& token = input.token;
  if (!config::keeps_stored_secret(token)) {
    // A stored token is carried over only while the endpoint is unchanged. With a new endpoint it
    // is dropped, so it is not sent to a different server, and an enabled form must then supply
    // the token again.
    cfg.token = secrets::encrypt_secret(keys, common::js_trim(*token));
  } else if (stored && stored->endpoint == cfg.endpoint) {
    cfg.token = stored->token;
  }
  // Checked after the choice above, so a kept token satisfies it as well as a new one.
  if (input.enabled && cfg.token.empty()) return std::string(kTokenRequired);
  // Any other mode is ignored and leaves the record's default in place.
  if (input.mode == "api" || input.mode == "junit") cfg.mode = input.mode;
  if (input.launch_name && !common::js_is_blank(*input.launch_name)) {
    cfg.launch_name = std::string(common::js_trim(*input.launch_name));
  }
  if (input.status_map) {
    const config::RpStatusMap d;
    // Entries missing from the form take the defaults, not the values stored before.
    cfg.status_map = config::RpStatusMap{
        status_name(input.status_map->passed, d.passed), status_name(input.status_map->failed, d.failed),
        status_name(input.status_map->flaky, d.flaky), status_name(input.status_map->skipped, d.skipped)};
  }
  // The form does not carry the last push; without this copy each save would erase it.
  if (stored) cfg.last_push = stored->last_push;
  cfg.enabled = input.enabled;
  return cfg;
}

std::optional<std::string_view> ReportPortalExporter::warning(const Input& in) {
  if (!dashboard::admin::clear_text_remote(in.endpoint)) return std::nullopt;
  return kClearTextWarning;
}

std::pair<bool, std::string> ReportPortalExporter::test_connection(const secrets::Keys& keys, const Input& in,
                                                                   const std::optional<Config>& stored) {
  // Going through build applies the same refusals and the same token rule as a save. For a
  // disabled form build skips its checks, and the client's own checks of endpoint and project take
  // over.
  auto cfg = build(keys, in, stored);
  if (!cfg.ok()) return {false, cfg.error()};
  const std::string token = cfg->token.empty() ? std::string() : secrets::decrypt_secret(keys, cfg->token);
  return integrations::test_connection(*cfg, token);
}

PushOutcome ReportPortalExporter::push(const secrets::Keys& keys, const Config& settings, const RunPush& job) {
  const std::string token = settings.token.empty() ? std::string() : secrets::decrypt_secret(keys, settings.token);
  // A placeholder that both branches overwrite or return before using. Any mode other than "junit"
  // takes the launch path.
  common::Result<LaunchOutcome> outcome = common::Error("");
  if (settings.mode == "junit") {
    const auto junit = build_junit_xml(settings, job.run, job.workflow_name);
    // Returned with `attempted` false, so an empty run is not recorded as a push; every outcome
    // after a client call has it true.
    if (junit.tests == 0) return PushOutcome{.message = std::string(kNoTests)};
    outcome = import_junit(settings, token, junit.xml, junit.file_name, junit.tests);
  } else {
    const auto launch = build_launch(settings, job.run, job.workflow_name);
    if (launch.items.empty()) return PushOutcome{.message = std::string(kNoTests)};
    outcome = push_launch(settings, token, launch);
  }
  if (!outcome.ok()) return PushOutcome{outcome.error().message(), std::nullopt, 0, false, true};
  return PushOutcome{std::move(outcome->message), std::move(outcome->launch_id), outcome->pushed, true, true};
}

void ReportPortalExporter::push_after_run(const secrets::Keys& keys, config::Settings& settings,
                                          const std::filesystem::path& project_dir, const report::SavedRun& run) {
  const auto doc = settings.load_velmora(project_dir);
  auto section = config::reportportal_section(doc.reportportal);
  // This and the next conditions end silently: the target must be readable, enabled and filled in,
  // and the run's workflow must still exist and have its push switched on.
  if (!section.ok() || !*section) return;
  const config::ReportPortalConfig& cfg = **section;
  if (!cfg.enabled || common::js_is_blank(cfg.endpoint) || common::js_is_blank(cfg.project)) return;
  if (!run.workflow || run.workflow->empty()) return;
  const config::Workflow* workflow = doc.find_workflow(*run.workflow);
  if (workflow == nullptr || !workflow->rp_push) return;
  // RunPush needs a reference to some steps, but this push reads only the run and the workflow
  // name.
  const std::vector<storage::StepInfo> no_steps;
  const auto outcome = push(keys, cfg, {.run = run, .steps = no_steps, .workflow_name = workflow->name});
  const std::string head = "[reportportal] run " + run.id + ": ";
  if (!outcome.attempted) return common::err_line(head + outcome.message + " - skipping.");
  if (outcome.ok) {
    common::out_line(head + outcome.message);
  } else {
    common::err_line(head + "push failed - " + outcome.message);
  }
  // Reached after success and failure alike; a skipped push returned earlier and leaves the
  // previous record. The section is loaded again under the write lock, so settings saved while the
  // push ran are not overwritten with `doc`.
  record_last_push(settings, project_dir, outcome);
}

void ReportPortalExporter::record_last_push(config::Settings& settings, const std::filesystem::path& project_dir,
                                            const PushOutcome& outcome, const common::Clock& clock) {
  const config::RpLastPush record{common::time_text::rfc3339_utc(clock.wall()), outcome.id, outcome.ok, outcome.pushed,
                                  outcome.message};
  store_last_push<ReportPortalExporter>(settings, project_dir, record);
}

}  // namespace integrations
