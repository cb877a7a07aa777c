// The fixed table of file extensions and their Content-Type header values, behind
// net::served_file_type. The rows come from scripts/gen_mime_table.py (see
// mime_table.inc); they are sorted by extension in ascending byte order so that a lookup is
// a bisection. Constant data: callable from any thread.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace net {

struct Row {
  std::string_view extension;     // lower-case ASCII, no leading dot, unique
  std::string_view content_type;  // the whole header value, charset included where carried
};

std::span<const Row> table();

// The row's Content-Type for an extension already in lower case, or nothing.
std::optional<std::string_view> lookup(std::string_view extension);

}  // namespace net
