// The Content-Type of every file the server sends (carried UI files, report files), chosen
// from the file's name alone. Never fails: no extension, or one without a table row, gives
// "application/octet-stream". Pure.
#pragma once

#include <string_view>

namespace net {

inline constexpr std::string_view kOctetStream = "application/octet-stream";

// `path` is a file name or a path with "/" or "\" separators. The answer is static text.
std::string_view served_file_type(std::string_view path);

}  // namespace net
