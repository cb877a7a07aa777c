// ReportPortal as a push target: the exporter of the project's ReportPortal settings (the
// form's checks, the token rules, the connection test) and the push of a finished
// workflow run with the record of its outcome. The settings routes are the exporter
// routes over it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "config/rp_config.h"
#include "integrations/exporter_routes.h"
#include "integrations/rp_client.h"
#include "report/saved_run.h"

namespace integrations {

struct StatusMapInput {
  std::optional<std::string> passed;
  std::optional<std::string> failed;
  std::optional<std::string> flaky;
  std::optional<std::string> skipped;
};

struct ReportPortalInput {
  bool enabled = false;
  std::string endpoint;
  std::string project;
  std::optional<std::string> token;
  std::optional<std::string> launch_name;
  std::optional<std::string> mode;
  std::optional<StatusMapInput> status_map;
};

class ReportPortalExporter {
 public:
  using Config = config::ReportPortalConfig;
  using Input = ReportPortalInput;

  static constexpr auto kSection = &config::Velmora::reportportal;
  static constexpr auto read = &config::reportportal_section;
  static constexpr std::string_view kAnswerKey = "reportportal";
  static constexpr std::string_view kSaved = "ReportPortal settings saved.";
  static constexpr std::string_view kEndpointRequired = "Endpoint is required.";
  static constexpr std::string_view kEndpointScheme = kRpEndpointScheme;
  static constexpr std::string_view kProjectRequired = "Project is required.";
  static constexpr std::string_view kTokenRequired = "An API token is required.";
  static constexpr std::optional<std::string_view> kTestNotRun = dashboard::kConnectionTestNotRun;
  static constexpr std::string_view kClearTextWarning =
      "The endpoint uses http:// to a host other than this machine: the token travels unencrypted.";

  static std::optional<std::string_view> early_refusal(const Input&) { return std::nullopt; }
  // The record a save stores (and a test uses), or the message of the first failed check.
  // A kept token goes only to the endpoint it was entered for: when the endpoint changes,
  // a blank or masked token resolves to empty.
  static common::Result<Config, std::string> build(const secrets::Keys& keys, const Input& in,
                                                   const std::optional<Config>& stored);
  static std::optional<std::string_view> warning(const Input& in);
  static std::pair<bool, std::string> test_connection(const secrets::Keys& keys, const Input& in,
                                                      const std::optional<Config>& stored);

  static constexpr std::string_view kNoTests = "no tests to report";

  // The run through the API, one item a test, or as a JUnit import (mode "junit"), named
  // by the settings' launch name, else the workflow's name; `pushed` is 0 when the push
  // failed. Blocks while it talks to ReportPortal; any thread.
  static PushOutcome push(const secrets::Keys& keys, const Config& settings, const RunPush& job);
  // The outcome as "last_push" of the section, its time in RFC 3339 with "+00:00".
  static void record_last_push(config::Settings& settings, const std::filesystem::path& project_dir,
                               const PushOutcome& outcome, const common::Clock& clock = common::real_clock());
  // The push after a finished workflow run: decides from the project settings whether the
  // run is pushed (the section enabled with an endpoint and a project, the run's workflow
  // asking for it), pushes it, logs the outcome and records it. Best effort: nothing
  // reaches the run.
  static void push_after_run(const secrets::Keys& keys, config::Settings& settings,
                             const std::filesystem::path& project_dir, const report::SavedRun& run);
};

extern template struct ExporterRoutes<ReportPortalExporter>;

}  // namespace integrations

template <>
struct common::Decoder<integrations::StatusMapInput> {
  static common::Result<integrations::StatusMapInput> decode(const common::Json& v, const Context& cx,
                                                             const std::string& path);
};
template <>
struct common::Decoder<integrations::ReportPortalInput> {
  static common::Result<integrations::ReportPortalInput> decode(const common::Json& v, const Context& cx,
                                                                const std::string& path);
};
