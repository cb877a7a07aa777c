// The Xray administration routes of a dashboard: read, save and test the project's Xray
// settings, show the last push, and push one stored run by hand. Admin and superAdmin
// only. Save and test read their body before the session check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/xray_config.h"
#include "dashboard/router.h"
#include "net/async.h"

namespace integrations::xray {

inline constexpr std::string_view kSaved = "Xray configuration saved.";
inline constexpr std::string_view kProjectKeyRequired = "Project key is required.";
inline constexpr std::string_view kCloudNeedsClientId = "Cloud deployment requires a client ID.";
inline constexpr std::string_view kServerNeedsUrl = "Server deployment requires an http(s):// base URL.";
inline constexpr std::string_view kConfigureFirst = "Configure and enable Xray first.";
inline constexpr std::string_view kRunNotFound = "Run not found.";
// Added to a successful save whose Server base URL is plain http to another host.
inline constexpr std::string_view kClearTextWarning =
    "The base URL uses http:// to a host other than this machine: the token travels unencrypted.";

// The body of the save and test routes.
struct XrayConfigInput {
  bool enabled = false;
  std::string project_key;
  std::optional<std::string> default_test_plan_key;
  std::optional<config::XrayStatusMap> status_map;
  std::optional<std::string> evidence;
  config::XrayAuth auth;
};

// `status` with {"message": message, "ok": false}.
net::Response error_reply(std::uint16_t status, std::string_view message);

// The secret the body's credentials resolve to: a blank or masked one keeps the stored
// secret of the same deployment (empty otherwise), a new one is encrypted as sent.
std::string resolve_secret(const config::XrayAuth& sent, const std::optional<config::XrayConfig>& stored);

net::Async<net::Response> api_xray_config(std::shared_ptr<dashboard::AppState> state, net::Request request,
                                          dashboard::PathParams);
net::Async<net::Response> api_xray_set_config(std::shared_ptr<dashboard::AppState> state, net::Request request,
                                              dashboard::PathParams);
net::Async<net::Response> api_xray_test(std::shared_ptr<dashboard::AppState> state, net::Request request,
                                        dashboard::PathParams);
net::Async<net::Response> api_xray_status(std::shared_ptr<dashboard::AppState> state, net::Request request,
                                          dashboard::PathParams);
net::Async<net::Response> api_xray_push(std::shared_ptr<dashboard::AppState> state, net::Request request,
                                        dashboard::PathParams params);

}  // namespace integrations::xray

template <>
struct common::Decoder<integrations::xray::XrayConfigInput> {
  static common::Result<integrations::xray::XrayConfigInput> decode(const common::Json& v, const Context& cx,
                                                                    const std::string& path);
};
