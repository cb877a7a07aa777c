// gzip-wrapped deflate of a whole buffer through zlib, with a header that names no file
// and no time, so that equal input gives equal bytes. Header-only: the build-time embed
// tool (which links nothing of the program) uses it too. Pure; any thread.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace common {

// The gzip form of `bytes` at zlib `level` (0..9) and `mem_level` (1..9), or nothing when
// zlib fails.
inline std::optional<std::string> gzip(std::string_view bytes, int level, int mem_level = 8) {
  z_stream z{};
  // 15 window bits plus 16: the gzip wrapper.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, mem_level, Z_DEFAULT_STRATEGY) != Z_OK) return std::nullopt;
  std::string out(deflateBound(&z, static_cast<uLong>(bytes.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

}  // namespace common
