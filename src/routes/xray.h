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
#include "web/async.h"
#include "web/router.h"

namespace routes::xray {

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
  std::optional<auth::XrayStatusMap> status_map;
  std::optional<std::string> evidence;
  auth::XrayAuth auth;
};

// `status` with {"message": message, "ok": false}.
web::Response error_reply(std::uint16_t status, std::string_view message);

// The secret the body's credentials resolve to: a blank or masked one keeps the stored
// secret of the same deployment (empty otherwise), a new one is encrypted as sent.
std::string resolve_secret(const auth::XrayAuth& sent, const std::optional<auth::XrayConfig>& stored);

web::Async<web::Response> api_xray_config(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams);
web::Async<web::Response> api_xray_set_config(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams);
web::Async<web::Response> api_xray_test(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams);
web::Async<web::Response> api_xray_status(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams);
web::Async<web::Response> api_xray_push(std::shared_ptr<web::AppState> state, web::Request request,
                                        web::PathParams params);

}  // namespace routes::xray

template <>
struct record::Decoder<routes::xray::XrayConfigInput> {
  static common::Result<routes::xray::XrayConfigInput> decode(const common::Json& v, const Context& cx,
                                                              const std::string& path);
};
