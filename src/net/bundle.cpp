/*
 * Gives access to the files linked into the executable; the lookup is a binary search that relies
 * on the table's path order.
 */
#include "net/bundle.h"

#include <algorithm>

namespace net {

std::span<const BundleFile> Bundle::files() const {
  return {net::bundle_data::kIndex.files, net::bundle_data::kIndex.count};
}

const BundleFile* Bundle::find(std::string_view path) const {
  auto all = files();
  // This finds the first path not less than the wanted one, possibly another file, hence the
  // equality check.
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const BundleFile& f, std::string_view p) { return f.path < p; });
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

std::int64_t Bundle::modified_ms() const { return net::bundle_data::kIndex.modified_ms; }

}  // namespace net
