/*
 * Walks a path text from left to right, one "/"-separated part at a time, remembering the latest
 * part that counts as a name.
 */
#include "common/fnv.h"

namespace common {

std::optional<std::string> last_component(std::string_view text) {
  std::optional<std::string> last;
  std::size_t i = 0;
  bool first = true;
  while (i <= text.size()) {
    const auto end = text.find('/', i);
    const std::string_view part = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    if (!part.empty() && part != ".") {
      last = std::string(part);
    } else if (part == "." && first) {
      last = std::nullopt;  // a leading "." is the current folder, not a name
    }
    first = false;
    if (end == std::string_view::npos) break;
    i = end + 1;
  }
  // Tested only after the walk, so "a/../b" gives "b" while "a/.." and "a/../." give nothing.
  if (last && *last == "..") return std::nullopt;
  return last;
}

}  // namespace common
