// The four information routes of every dashboard: health, mode, capabilities and the
// environment report. Health and mode need no session and touch no file; capabilities and
// environment check the session (any role) and do their work on the blocking pool.
// Answers with keys built at run time list them in ascending byte order.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "dashboard/app_state_fwd.h"
#include "dashboard/router.h"
#include "net/async.h"
#include "net/http_types.h"

namespace dashboard {

using net::Async;
using net::Request;
using net::Response;

inline constexpr std::string_view kEnvironmentFailed = "Failed to read environment";

// The health answer of a server up for `up` (a negative span as 0), compact:
// {"commit","ok":true,"uptime_s","version"}. The launcher answers the same.
std::string health_body(std::chrono::seconds up);

// {"commit","mode","version"}: the part of the mode answer every server gives; each adds
// its own keys.
common::SortedJson mode_json(std::string_view mode);

// GET /api/health: {"commit","ok","uptime_s","version"}; uptime counts from the first
// health request the process answered.
dashboard::CallFn<> api_health;
// GET /api/mode: {"commit","launcher_port","mode":"dashboard","project_name","version"}.
dashboard::CallFn<> api_mode;
// GET /api/capabilities: the host's tools and the project's set-up.
dashboard::CallFn<> api_capabilities;
// GET /api/environment?refresh=: the environment report ("true" or "1" recomputes it).
dashboard::CallFn<> api_environment;

// The capabilities answer for the state's project (no session check).
common::SortedJson capabilities_json(const AppState& state);

// OMBRIX_RUNNER_BUILD "1"/"true", OMBRIX_EXECUTOR "container" and no OMBRIX_RUNNER_IMAGE
// (values trimmed of JavaScript white space, empty ones counted as unset) from `lookup`.
bool runs_use_built_images(const std::function<std::optional<std::string>(std::string_view)>& lookup);

}  // namespace dashboard
