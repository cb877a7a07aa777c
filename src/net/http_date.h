// HTTP dates: the Last-Modified form written by the file sender, and the RFC 2822
// date-times read from conditional request headers. Pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// "%a, %d %b %Y %H:%M:%S GMT" of a UTC instant given in milliseconds since the Unix epoch,
// with English names; the milliseconds are dropped. An instant whose date falls outside
// the years -262144 to 262143 is written as the epoch. Years outside 0..9999 carry a sign.
std::string http_date(std::int64_t unix_ms);

// Milliseconds since the epoch of an RFC 2822 date-time, after trimming white space at
// both ends: optional day name and comma, day, month name, year (two-digit years mean
// 1950..2049), hh:mm with optional :ss, and a zone (+hhmm / -hhmm, UT, GMT, the North
// American names, or a military letter, read as +0000). Letter case does not matter. A
// day name that does not fit the date, an impossible date or any other text: nothing.
std::optional<std::int64_t> parse_http_date(std::string_view text);

}  // namespace net
