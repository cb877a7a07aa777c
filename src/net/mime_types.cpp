#include "net/mime_types.h"

#include <algorithm>

namespace net {
namespace {

constexpr Row kRows[] = {
#include "net/mime_table.inc"
};

constexpr bool sorted_and_unique() {
  for (std::size_t i = 1; i < std::size(kRows); ++i) {
    if (!(kRows[i - 1].extension < kRows[i].extension)) return false;
  }
  return true;
}
static_assert(sorted_and_unique(), "mime_table.inc must be sorted by extension, no repeats");

}  // namespace

std::span<const Row> table() { return kRows; }

std::optional<std::string_view> lookup(std::string_view extension) {
  const auto it = std::lower_bound(std::begin(kRows), std::end(kRows), extension,
                                   [](const Row& row, std::string_view key) { return row.extension < key; });
  if (it == std::end(kRows) || it->extension != extension) return std::nullopt;
  return it->content_type;
}

}  // namespace net
