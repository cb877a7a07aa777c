// The one reader of JSON request bodies.
//
// From the headers alone it decides whether a request carries a JSON body; then it holds
// the body to the charset (utf-8 only), the content encoding (identity, gzip, deflate) and
// the router's byte limit, inflates it, decodes it as UTF-8 (invalid sequences become
// U+FFFD, a leading byte-order mark is dropped) and parses it as one JSON value nested at
// most 127 deep. It does not judge the value: the extractors in json_extract.h do.
//
// Every refusal is {"error": message} with its status, passed on unchanged by the callers
// (the plain-text answer for a body that could not be received is the server layer's).
//
// Contract with the server layer, which receives the body before the handler runs: it
// keeps at most kMaxBodyBytes + 1 bytes of a body, so a `Request::body` longer than
// kMaxBodyBytes means the sender sent more than the cap; a body that failed to arrive
// is answered with body_buffer_failure(cause) and never reaches a handler.
//
// Pure functions over the request; callable from any request task.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

#include "common/json.h"
#include "net/http_types.h"
#include "net/refusal.h"

namespace net {

// The largest JSON body (after inflation) of a request without a JsonBodyLimit: every
// dashboard route.
inline constexpr std::size_t kDefaultJsonBodyLimit = 102400;
// The limit that the launcher and setup wizard routers attach.
inline constexpr std::size_t kLauncherJsonBodyLimit = 262144;

inline constexpr std::string_view kExpectedJsonBody = "Expected a JSON request body.";
inline constexpr std::string_view kBodyTooLarge = "request entity too large";
inline constexpr std::string_view kBufferFailurePrefix = "Failed to buffer the request body: ";

// A Content-Type value taken apart: the media type (lower-cased) and the parameters by
// lower-cased name (values as given, quotes removed; the first of repeated names kept).
struct ContentType {
  std::string media_type;
  std::map<std::string, std::string> params;
};

// Never fails; malformed input gives an empty or odd media type. `header` is UTF-8 text.
ContentType content_type(std::string_view header);

struct JsonBodyOutcome {
  enum class Kind {
    kNotJson,  // no body, or a media type other than application/json; the body unread
    kEmpty,    // a JSON body that is empty once decoded and its byte-order mark removed
    kParsed,   // `value` holds the parsed value
  };
  Kind kind = Kind::kNotJson;
  common::Json value;
};

// Reads the JSON body of `request`, consuming it (the body is moved out).
OrRefusal<JsonBodyOutcome> json_body(Request& request);

// The inner step: content encoding, limit, inflation. Answers the decoded body bytes.
OrRefusal<std::string> read_body(Request& request, std::size_t limit);

// 400 with the plain-text body "Failed to buffer the request body: <cause>".
Response body_buffer_failure(std::string_view cause);

}  // namespace net
