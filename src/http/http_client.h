// Outbound HTTP through the `curl` program.
//
// Every call starts its own curl child, waits for it to end and returns; nothing is kept
// between calls, so any number of threads may call at once. Each call blocks its thread
// for up to about the time limit: callers on the asynchronous server run it on the
// blocking pool.
//
// `request`, `request_private` and `post_file` hand curl the whole request (URL, method,
// headers, body) as a configuration on its standard input, so no credential ever shows
// among curl's process arguments; a body too long for one configuration line goes to
// curl as an in-memory file on its descriptor 3 instead. Only `head`, whose URL carries
// no credentials, passes its URL as an argument.
//
// A reply with any status (4xx and 5xx included) is a `Response`: the caller decides what
// a status means. An error is a failure to make the exchange at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace http {

struct Response {
  // Status of the last response curl received; 0 when none could be read (a failed
  // connection, a time limit that expired before any reply).
  std::uint16_t status = 0;
  // The reply body, decoded as UTF-8 with invalid sequences replaced by U+FFFD.
  std::string body;

  // The first line of the body that is not blank, trimmed; empty when there is none.
  // Meant for error messages built from a refusal's body.
  std::string first_line() const;
};

// Request headers, sent in this order. Names must be HTTP tokens, and neither names nor
// values may hold CR, LF or NUL: such a header is refused before curl starts.
using Header = std::pair<std::string, std::string>;
using Headers = std::vector<Header>;

// One request. `body`, when given (empty included), is sent byte for byte as the request
// body. `timeout_secs` bounds the whole operation.
common::Result<Response> request(std::string_view method, std::string_view url, const Headers& headers,
                                 std::optional<std::string_view> body, std::uint32_t timeout_secs);

// The same, optionally verifying the server against the CA bundle at `ca_bundle`. Meant
// for every call that carries a token, a login or secret data.
common::Result<Response> request_private(std::string_view method, std::string_view url, const Headers& headers,
                                         std::optional<std::string_view> body,
                                         std::optional<std::string_view> ca_bundle, std::uint32_t timeout_secs);

// HEAD, following up to 10 redirects; the status is that of the last response and the
// body is empty. Fails unless curl succeeded and read a status.
common::Result<Response> head(std::string_view url, std::uint32_t timeout_secs);

// A multipart POST with one file part: curl reads the file at `file_path` itself and
// sends it as form field `field` with the given file name and content type.
common::Result<Response> post_file(std::string_view url, const Headers& headers, std::string_view field,
                                   std::string_view file_path, std::string_view file_name,
                                   std::string_view content_type, std::uint32_t timeout_secs);

// Percent-encodes every UTF-8 byte except ASCII letters, digits and "-._~" ("%2F").
std::string percent_encode(std::string_view text);
// A curl configuration value: the text in double quotes with backslash, double quote,
// tab, LF and CR escaped.
std::string quote(std::string_view text);
// The text with every CR and LF removed, for mail header values.
std::string header_safe(std::string_view text);

}  // namespace http
