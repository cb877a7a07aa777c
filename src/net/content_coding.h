// Compressed answers: which content coding a request accepts (its Accept-Encoding), and
// the outer step that compresses a JSON answer on the fly.
//
// A request without Accept-Encoding gets every answer exactly as the handler made it. A
// coding counts as accepted when the header names it (or "*" covers it) with a weight
// above zero; "x-gzip" is gzip. The carried UI files have their compressed forms made when
// the program is built (net/bundle.h); JSON answers are compressed here. Pure functions
// and one asynchronous step; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/async.h"
#include "net/http_types.h"

namespace net {

enum class Coding { kIdentity, kGzip, kBrotli };

inline constexpr std::string_view kContentEncoding = "Content-Encoding";
inline constexpr std::string_view kVary = "Vary";
inline constexpr std::string_view kVaryAcceptEncoding = "Accept-Encoding";

// The name in Content-Encoding ("gzip", "br"); empty for identity.
std::string_view coding_name(Coding coding);

// Of the codings a representation has (identity always), the one the request prefers: the
// highest weight wins, brotli before gzip before identity at equal weights. Identity also
// when the request names no coding or accepts none of the others.
Coding preferred_coding(const Headers& request, bool has_gzip, bool has_brotli);

// Adds "Accept-Encoding" to the answer's Vary (made when absent).
void add_vary(Headers& answer);

// JSON answers of at least this many bytes are compressed for a request that accepts gzip.
inline constexpr std::size_t kCompressJsonFrom = 1024;
// Larger ones are compressed on the blocking pool, so that no I/O thread is held.
inline constexpr std::size_t kCompressOffPoolFrom = 64 * 1024;

// Whether compress_json_answer would compress `answer` for a request whose Accept-Encoding
// is `accept_encoding` (none: absent).
bool gzips_json_answer(const std::optional<std::string_view>& accept_encoding, const Response& answer);
// The body gzip-compressed at the level compress_json_answer uses for its size; none when
// compression fails. Blocking for a large body: call it on the blocking pool.
std::optional<std::string> gzip_json_body(std::string_view body);
// Marks `answer` as carrying a gzip-compressed body, with the headers compress_json_answer
// sets (the body is the caller's).
void mark_gzipped(Response& answer);

// The answer, gzip-compressed with "Content-Encoding: gzip" and "Vary: Accept-Encoding"
// when it is a JSON answer of at least kCompressJsonFrom bytes without a coding of its own
// and `accept_encoding` (the request's header, none: absent) accepts gzip; a strong ETag
// becomes weak (a weak one stays, and still matches the request's If-None-Match). Any
// other answer comes back unchanged.
Async<Response> compress_json_answer(std::optional<std::string> accept_encoding, Response answer);

}  // namespace net
