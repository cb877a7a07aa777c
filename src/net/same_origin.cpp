/*
 * Decides from the Host, Origin, Referer and Sec-Fetch-Site fields whether one of the server's own
 * pages sent a request. Header text is first reduced to an Origin in one normal form, so plain
 * equality is enough to compare two of them. is_own then checks that origin against the address
 * the request reached and, behind a trusted proxy, against the one the proxy names. The public
 * tests combine these answers, and cross_origin_refusal turns a foreign origin into a 403.
 */
#include "net/same_origin.h"

#include <algorithm>
#include <string>

#include "common/ascii.h"
#include "net/refusal.h"
#include "net/trusted_proxies.h"

namespace net {
namespace {

struct Origin {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case; an IPv6 address keeps its brackets
  std::string port;    // digits; the scheme's default when the text left it out

  // Compares the text of each member, so both sides must have come through authority_origin, which
  // lower-cases the host and fills in and trims the port.
  bool operator==(const Origin&) const = default;
};

std::string_view default_port(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

bool all_digits(std::string_view text) {
  if (text.empty() || text.size() > 5) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// "host[:port]" under `scheme`; nothing when it is not one (empty, user info, a bad port).
std::optional<Origin> authority_origin(std::string_view scheme, std::string_view authority) {
  if (authority.empty() || authority.find_first_of("@/?# \t") != std::string_view::npos) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  // The colons inside an IPv6 address are not port separators, so the port is looked for only
  // after the bracket: "[::1]:8080" gives host "[::1]" and port "8080".
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  // An IPv6 address without brackets is refused here: "::1" splits at its last colon and leaves a
  // colon in the host.
  if (host.empty() || (authority.front() != '[' && host.find(':') != std::string_view::npos)) return std::nullopt;
  if (port.empty()) port = default_port(scheme);
  if (!all_digits(port)) return std::nullopt;
  // Leading zeros go so that "0080" equals "80"; the bound of size - 1 keeps one digit of an
  // all-zero port.
  port.remove_prefix(std::min(port.find_first_not_of('0'), port.size() - 1));
  return Origin{std::string(scheme), common::to_lower(host), std::string(port)};
}

// The origin of an http or https URL; with `whole`, the text must be the origin alone
// (the form of the "origin" field).
std::optional<Origin> url_origin(std::string_view url, bool whole) {
  std::string_view scheme;
  if (common::iequals(url.substr(0, 8), "https://"))
    scheme = "https";
  else if (common::iequals(url.substr(0, 7), "http://"))
    scheme = "http";
  else
    return std::nullopt;
  std::string_view authority = url.substr(scheme.size() + 3);
  // With `whole` the path stays in place, and authority_origin then refuses it because of the
  // slash.
  if (!whole) authority = authority.substr(0, authority.find_first_of("/?#"));
  return authority_origin(scheme, authority);
}

std::string_view first_value(std::string_view list) { return common::trim_space(list.substr(0, list.find(','))); }

// True when `origin` is the server's own for this request.
bool is_own(const Request& request, const Origin& origin) {
  const std::string_view scheme = request.secure ? "https" : "http";
  const std::string_view host = request.headers.get("host").value_or(std::string_view());
  // The address the request itself reached is enough, whoever the peer is; the forwarded fields
  // are read only after the peer check below.
  if (const auto reached = authority_origin(scheme, host); reached && *reached == origin) return true;
  if (!net::is_trusted_peer(request.remote_addr)) return false;
  const auto proto = request.headers.get("x-forwarded-proto");
  const auto forwarded_host = request.headers.get("x-forwarded-host");
  if (!proto && !forwarded_host) return false;
  // A proxy may name just one of the two; the other is then taken from the request itself.
  std::string_view named_scheme = proto ? first_value(*proto) : scheme;
  if (named_scheme != "http" && named_scheme != "https") return false;
  const auto named = authority_origin(named_scheme, forwarded_host ? first_value(*forwarded_host) : host);
  return named && *named == origin;
}

// A value that cannot be read as an origin, such as "null", counts as foreign; an absent field
// does not. This is therefore not the negation of names_own_origin, which answers false in both
// cases.
bool names_other_origin(const Request& request, std::string_view field, bool whole) {
  const auto value = request.headers.get(field);
  if (!value) return false;
  const auto origin = url_origin(*value, whole);
  return !origin || !is_own(request, *origin);
}

bool names_own_origin(const Request& request, std::string_view field, bool whole) {
  const auto value = request.headers.get(field);
  if (!value) return false;
  const auto origin = url_origin(*value, whole);
  return origin && is_own(request, *origin);
}

}  // namespace

bool from_other_origin(const Request& request, bool with_referer) {
  if (const auto site = request.headers.get("sec-fetch-site")) {
    if (common::iequals(*site, "cross-site") || common::iequals(*site, "same-site")) return true;
  }
  if (names_other_origin(request, "origin", true)) return true;
  return with_referer && names_other_origin(request, "referer", false);
}

bool from_own_origin(const Request& request) {
  // Signs of a foreign origin win: "same-origin" in sec-fetch-site does not help a request whose
  // origin or referer names another server.
  if (from_other_origin(request, true)) return false;
  if (const auto site = request.headers.get("sec-fetch-site"); site && common::iequals(*site, "same-origin"))
    return true;
  return names_own_origin(request, "origin", true) || names_own_origin(request, "referer", false);
}

std::optional<Response> cross_origin_refusal(const Request& request) {
  const std::string_view m = request.method;
  if (m == "GET" || m == "HEAD" || m == "OPTIONS") return std::nullopt;
  // The referer is left out here, so a foreign referer alone does not cause a refusal.
  if (!from_other_origin(request)) return std::nullopt;
  return Refusal::error(403, std::string(kCrossOriginRefused)).to_response();
}

}  // namespace net
