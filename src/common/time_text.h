// Time texts: RFC 3339 in UTC and strftime-style folder and file names.
// Pure functions; the clock is always passed in, never read here.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace common::time_text {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::nanoseconds>;

// "2025-03-14T09:26:53+00:00", with the fraction of the second written with 3, 6 or 9
// digits (the fewest that hold it exactly) and left out when it is zero.
std::string rfc3339_utc(TimePoint t);

// Reads an RFC 3339 date-time ("T" or "t" or " " between date and time, "Z" or a numeric
// offset, any number of fraction digits up to nanoseconds). Nothing on any other text.
std::optional<TimePoint> parse_rfc3339(std::string_view text);

// strftime of the UTC time, plus "%3f" for three millisecond digits.
std::string format_utc(TimePoint t, std::string_view format);
// strftime of the local wall-clock time.
std::string format_local(TimePoint t, std::string_view format);

// Whole seconds since the Unix epoch (floor).
long long unix_seconds(TimePoint t);

}  // namespace common::time_text
