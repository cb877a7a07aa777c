// ReportPortal over its HTTP API, through curl: one request (`call`), the launch push of
// API version 2, the JUnit import of API version 1, and the connection test. Keeps no
// state; every request blocks up to kRpRequestSecs, so callers run on the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/clock.h"
#include "common/error.h"
#include "common/json.h"
#include "config/rp_config.h"
#include "integrations/rp_payload.h"

namespace integrations {

inline constexpr std::uint32_t kRpRequestSecs = 20;
// The refusal of an endpoint that is no http(s):// URL.
inline constexpr std::string_view kRpEndpointScheme = "Endpoint must start with http:// or https://.";

struct LaunchOutcome {
  std::string message;
  std::optional<std::string> launch_id;
  std::uint32_t pushed = 0;
};

// "<endpoint without trailing slashes>/api/<version>/<percent-encoded project>".
std::string api_base(const config::ReportPortalConfig& settings, std::string_view version);

// The 2xx reply as JSON (null when empty or not JSON); any other status is an error
// "ReportPortal <status>: <first 200 characters of the body, trimmed>".
common::Result<common::Json> call(std::string_view url, std::string_view token, std::string_view method,
                                  std::optional<std::string_view> body);

common::Result<LaunchOutcome> push_launch(const config::ReportPortalConfig& settings, std::string_view token,
                                          const RpLaunch& launch, const common::Clock& clock = common::real_clock());

std::pair<bool, std::string> test_connection(const config::ReportPortalConfig& settings, std::string_view token);

// Packs the document into a one-entry ZIP in a fresh temporary folder (removed again
// before returning) and uploads it to the launch import.
common::Result<LaunchOutcome> import_junit(const config::ReportPortalConfig& settings, std::string_view token,
                                           std::string_view xml, std::string_view file_name, std::uint32_t tests);

}  // namespace integrations
