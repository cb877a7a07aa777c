// The web UI build that the program carries inside the executable (`net::BUNDLE`).
//
// The tree is generated at build time from the UI's build folder (tools/embed) and linked
// in as constant data: nothing is read from disk at run time. Paths are relative, with
// forward slashes ("index.html", "assets/index-r4A1giv-.js", ".vite/manifest.json"); only
// files are listed, and a folder exists as the common prefix of its files. A file of a
// compressible kind also carries its gzip form (zlib, best compression) and, when the
// build had the brotli encoder, its brotli form, each only when smaller than the file.
// Immutable, so any thread may read it at any time without locking.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace net {

struct BundleFile {
  std::string_view path;
  std::string_view bytes;
  std::string_view gzip;    // empty: no gzip form
  std::string_view brotli;  // empty: no brotli form
};

namespace bundle_data {
// The generated table: `files` sorted by path in ascending byte order, paths unique.
struct BundleIndex {
  const BundleFile* files;
  std::size_t count;
  // One modification instant for every carried file, fixed when the program was built.
  std::int64_t modified_ms;
};
extern const BundleIndex kIndex;
}  // namespace bundle_data

class Bundle {
 public:
  // The file at the relative path, or nullptr (also for a folder's own path).
  const BundleFile* find(std::string_view path) const;
  std::span<const BundleFile> files() const;
  std::int64_t modified_ms() const;
};

inline constexpr Bundle BUNDLE{};

}  // namespace net
