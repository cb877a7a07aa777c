// The ReportPortal administration routes of a dashboard: read, save and test the
// project's ReportPortal settings and show the last push. Admin and superAdmin only; save
// and test read their body before the session check.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/rp_config.h"
#include "dashboard/router.h"
#include "net/async.h"

namespace integrations {

inline constexpr std::string_view kSaved = "ReportPortal settings saved.";
inline constexpr std::string_view kEndpointRequired = "Endpoint is required.";
inline constexpr std::string_view kEndpointScheme = "Endpoint must start with http:// or https://.";
inline constexpr std::string_view kProjectRequired = "Project is required.";
inline constexpr std::string_view kTokenRequired = "An API token is required.";
inline constexpr std::string_view kTestFailedToRun = "Connection test failed to run.";
inline constexpr std::string_view kClearTextWarning =
    "The endpoint uses http:// to a host other than this machine: the token travels unencrypted.";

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

// The record a save stores (and a test uses), or the message of the first failed check.
// A kept token goes only to the endpoint it was entered for: when the endpoint changes,
// a blank or masked token resolves to empty.
common::Result<config::ReportPortalConfig, std::string> build_config(
    ReportPortalInput input, const std::optional<config::ReportPortalConfig>& stored);
std::string build_status_map(const std::optional<std::string>& entry, const std::string& fallback);

net::Async<net::Response> api_get_config(std::shared_ptr<dashboard::AppState> state, net::Request request,
                                         dashboard::PathParams);
net::Async<net::Response> api_set_config(std::shared_ptr<dashboard::AppState> state, net::Request request,
                                         dashboard::PathParams);
net::Async<net::Response> api_test(std::shared_ptr<dashboard::AppState> state, net::Request request,
                                   dashboard::PathParams);
net::Async<net::Response> api_status(std::shared_ptr<dashboard::AppState> state, net::Request request,
                                     dashboard::PathParams);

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
