/*
 * Serves lookups from the bundle_data index by binary search, so its entries must stay sorted by
 * path.
 */
#include "web/bundle.h"

#include <algorithm>

namespace static_assets {

std::span<const BundleFile> Bundle::files() const {
  return {bundle_data::kIndex.files, bundle_data::kIndex.count};
}

const BundleFile* Bundle::find(std::string_view path) const {
  auto all = files();
  auto it = std::lower_bound(all.begin(), all.end(), path,
                             [](const BundleFile& f, std::string_view p) { return f.path < p; });
  // A miss lands on the next greater path or the end.
  if (it == all.end() || it->path != path) return nullptr;
  return &*it;
}

std::int64_t Bundle::modified_ms() const { return bundle_data::kIndex.modified_ms; }

}  // namespace static_assets
