// Sending a whole in-memory file: validators (a weak ETag and Last-Modified), conditional
// requests (412, 304), one byte range (206, 416) and otherwise the whole file (200).
//
// The caller decides where the bytes come from, their content type and the caching policy;
// this routine decides only how to answer. It never fails: malformed headers count as
// absent or fall back to the whole file. Pure; callable from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "net/content_coding.h"
#include "net/http_types.h"

namespace net {

// W/"<size hex>-<modified hex>", with "-gzip" or "-br" before the closing quote for a
// compressed form; a negative instant is written as its 64-bit two's complement.
std::string file_etag(std::size_t size, std::int64_t modified_ms, net::Coding coding = net::Coding::kIdentity);

// How the bytes handed to send_file are encoded: a coding other than identity is named in
// the ETag and, on 200 and 206 answers, in Content-Encoding; `vary` adds
// "Vary: Accept-Encoding" to every answer (the file has more than one form).
struct Encoded {
  net::Coding coding = net::Coding::kIdentity;
  bool vary = false;
};

// True when a equals b, or one is the other with "W/" in front.
bool same_etag(std::string_view a, std::string_view b);

// The value split at commas, pieces stripped of spaces (U+0020 only), empty pieces dropped.
std::vector<std::string_view> token_list(std::string_view value);

struct ByteRange {
  std::int64_t first;
  std::int64_t last;  // inclusive
  bool operator==(const ByteRange&) const = default;
};
struct RangesMalformed {
  bool operator==(const RangesMalformed&) const = default;
};
struct RangesUnsatisfiable {
  bool operator==(const RangesUnsatisfiable&) const = default;
};
// Merged ranges, in the order of the request's parts; never empty.
using RangeList = std::vector<ByteRange>;
using RangeOutcome = std::variant<RangesMalformed, RangesUnsatisfiable, RangeList>;

// Reads a Range header value against a file of `size` bytes (the "bytes=" prefix is the
// caller's to check).
RangeOutcome parse_ranges(std::int64_t size, std::string_view value);

// Answers a request for the whole of `content`. `modified_ms` is the file's modification
// time in milliseconds since the Unix epoch; `content_type` goes on 200 and 206 answers and
// `cache_control` on every answer. A 206 answer sends a slice of the same shared bytes
// (and of the file span that accompanies them).
net::Response send_file(const net::Headers& request_headers, net::SharedBytes content, std::int64_t modified_ms,
                        std::string_view content_type, std::string_view cache_control, Encoded encoded = {});

}  // namespace net
