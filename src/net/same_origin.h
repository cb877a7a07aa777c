// Which origin a browser says a request comes from, and the refusal of state-changing
// requests sent from another origin's page.
//
// `SameSite=Lax` cookies do not tell the ports of one host apart: a page served on another
// port of the dashboard's host is "same-site" and its form posts carry the session cookie.
// Browsers name the sending page's origin ("origin") and its relation to the target
// ("sec-fetch-site"), and no page can forge either field; callers that are not browsers
// (curl, CI jobs, the webhook with its bearer token) send neither and are not affected.
//
// The server's own origin is the scheme, host and port the request reached: "https" over
// TLS, else "http", with the Host field (a port left out is the scheme's default; host
// names compare without regard to ASCII case). A request from a trusted proxy
// (net::is_trusted_peer) may name another one with the first
// "x-forwarded-proto" ("http" or "https") and "x-forwarded-host" values; it counts as well.
// Pure functions of the request; any thread.
#pragma once

#include <optional>
#include <string_view>

#include "net/http_types.h"

namespace net {

inline constexpr std::string_view kCrossOriginRefused = "Cross-origin request refused";

// True when a browser marks the request as sent from a page of another origin:
// "sec-fetch-site" is "cross-site" or "same-site", or "origin" is present and is not the
// server's own ("null" included); with `with_referer`, a "referer" whose origin is not the
// server's own counts too.
bool from_other_origin(const Request& request, bool with_referer = false);

// True only on positive evidence that a browser sent the request from a page of the
// server's own origin: "sec-fetch-site" is "same-origin", or "origin" or "referer" names
// the server's own origin, and nothing marks it as from another origin (as
// from_other_origin with the referer). A request that carries none of these fields is not:
// browsers send no "sec-fetch-*" to an origin they do not trust (plain HTTP on a host
// name), and a page can suppress the referer of a link it holds.
bool from_own_origin(const Request& request);

// 403 {"error":"Cross-origin request refused"} for a request of any method but GET, HEAD
// and OPTIONS that comes from another origin; nothing for every other request.
std::optional<Response> cross_origin_refusal(const Request& request);

}  // namespace net
