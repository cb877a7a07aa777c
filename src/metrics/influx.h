// The InfluxDB v2 client of the metrics push: the escaping of line-protocol tag values,
// the line of one run, and the write of a body through the write API (curl, everything on
// its standard input). `influx_write` blocks for up to its 10-second limit; the rest is pure.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "config/grafana_config.h"

namespace metrics {

inline constexpr std::uint32_t kWriteTimeoutSecs = 10;
inline constexpr std::string_view kBadUrl = "InfluxDB URL must start with http:// or https://.";

// A tag value: commas, equals signs and white space behind a backslash. A line break
// becomes an (escaped) space, so one value never splits its line, and a value that would
// end in a lone backslash gets a second one, so it never escapes the separator after it.
std::string influx_esc(std::string_view value);

// POSTs the line-protocol body to <url>/api/v2/write with millisecond precision.
common::Status influx_write(const config::InfluxDbConfig& settings, std::string_view token, std::string_view body);

}  // namespace metrics
