// Xray as a push target: the exporter of the project's Xray settings (the form's checks,
// the secret rules, the connection test), the push of one stored run as a Test Execution
// import with the record of its outcome, and the route that pushes a stored run by hand
// (admin and superAdmin only). The settings routes are the exporter routes over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "config/xray_config.h"
#include "dashboard/router.h"
#include "integrations/exporter_routes.h"
#include "net/async.h"
#include "runs/follow_ups.h"

namespace integrations {

// The body of the save and test routes.
struct XrayConfigInput {
  bool enabled = false;
  std::string project_key;
  std::optional<std::string> default_test_plan_key;
  std::optional<config::XrayStatusMap> status_map;
  std::optional<std::string> evidence;
  config::XrayAuth auth;
};

// "key" of the reply, else "testExecIssue"."key", when a JSON string.
std::optional<std::string> extract_exec_key(std::string_view body);

class XrayExporter {
 public:
  using Config = config::XrayConfig;
  using Input = XrayConfigInput;

  static constexpr auto kSection = &config::Velmora::xray;
  static constexpr auto read = &config::xray_section;
  static constexpr std::string_view kAnswerKey = "xray";
  static constexpr std::string_view kSaved = "Xray configuration saved.";
  static constexpr std::string_view kProjectKeyRequired = "Project key is required.";
  static constexpr std::string_view kCloudNeedsClientId = "Cloud deployment requires a client ID.";
  static constexpr std::string_view kServerNeedsUrl = "Server deployment requires an http(s):// base URL.";
  static constexpr std::string_view kConfigureFirst = "Configure and enable Xray first.";
  static constexpr std::string_view kRunNotFound = "Run not found.";
  // Added to a successful save whose Server base URL is plain http to another host.
  static constexpr std::string_view kClearTextWarning =
      "The base URL uses http:// to a host other than this machine: the token travels unencrypted.";
  static constexpr std::optional<std::string_view> kTestNotRun = std::nullopt;
  static constexpr std::string_view kNoProjectKey = "Xray projectKey is not set.";
  static constexpr std::string_view kNoTests = "Run has no tests to import.";

  static std::optional<std::string_view> early_refusal(const Input& in);
  // Trims the keys, the client id and the base URL, resolves the secret and fills the
  // status names with the deployment's preset and the evidence rule with the stored one
  // (else "none"); the last push is kept.
  static common::Result<Config, std::string> build(const secrets::Keys& keys, const Input& in,
                                                   const std::optional<Config>& stored);
  static std::optional<std::string_view> warning(const Input& in);
  static std::pair<bool, std::string> test_connection(const secrets::Keys& keys, const Input& in,
                                                      const std::optional<Config>& stored);

  // The secret the form's credentials resolve to: a blank or masked one keeps the stored
  // secret of the same deployment (and, for Server, the same base URL; empty otherwise),
  // a new one is encrypted as sent.
  static std::string resolve_secret(const secrets::Keys& keys, const config::XrayAuth& sent,
                                    const std::optional<Config>& stored);

  // The run as a Test Execution import; at most four requests of kXrayRequestSecs each
  // (Cloud: token, import, forced token, import). `pushed` counts the tests in the
  // document sent, also when the import failed. Any thread.
  static PushOutcome push(const secrets::Keys& keys, const Config& settings, const RunPush& job);
  // The outcome as "last_push" of the section, its time in milliseconds and "Z".
  static void record_last_push(config::Settings& settings, const std::filesystem::path& project_dir,
                               const PushOutcome& outcome, const common::Clock& clock = common::real_clock());
  // The push after a workflow run that asks for it: records an attempted push and reports
  // a failed or skipped one on standard error.
  static void push_after_run(const secrets::Keys& keys, config::Settings& settings, const runs::XrayPush& job);

  // POST /api/admin/xray/push/{runId}: the push of one stored run by hand, with the test
  // plan and environment of the run's workflow; answers the outcome (200 or 502) and
  // records it. 400 {"message", "ok": false} for a push that was not attempted.
  static dashboard::CallFn<> api_push;
};

extern template struct ExporterRoutes<XrayExporter>;

}  // namespace integrations

template <>
struct common::Decoder<integrations::XrayConfigInput> {
  static common::Result<integrations::XrayConfigInput> decode(const common::Json& v, const Context& cx,
                                                              const std::string& path);
};
