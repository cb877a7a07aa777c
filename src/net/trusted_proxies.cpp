/*
 * Turns address texts into Network values and compares them by prefix to decide which hop of a
 * request counts as the client. Peers, list entries and forwarded addresses all pass through
 * parse_address, so an IPv4 host has one representation whether written plainly or mapped into
 * IPv6. TrustedProxies::parse builds the list that contains searches; client_ip asks contains
 * about the peer first and reads the forwarded chain only when that peer is trusted.
 */
#include "net/trusted_proxies.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cstring>

#include "common/ascii.h"
#include "common/console.h"
#include "common/env.h"
#include "common/js_trim.h"

namespace net {
namespace {

// An IPv4-mapped IPv6 address becomes the IPv4 address.
std::optional<Network> parse_address(std::string_view text) {
  const std::string s(text);
  Network n;
  in_addr v4{};
  if (::inet_pton(AF_INET, s.c_str(), &v4) == 1) {
    std::memcpy(n.address.data(), &v4, 4);
    n.prefix = 32;
    return n;
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, s.c_str(), &v6) != 1) return std::nullopt;
  static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.s6_addr, kMapped, 12) == 0) {
    std::memcpy(n.address.data(), v6.s6_addr + 12, 4);
    n.prefix = 32;
    return n;
  }
  n.v6 = true;
  std::memcpy(n.address.data(), v6.s6_addr, 16);
  n.prefix = 128;
  return n;
}

std::string address_text(const Network& n) {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(n.v6 ? AF_INET6 : AF_INET, n.address.data(), buf, sizeof buf);
  return buf;
}

}  // namespace

TrustedProxies TrustedProxies::parse(std::optional<std::string_view> text) {
  TrustedProxies out;
  out.networks.push_back(*parse_address("127.0.0.0"));
  out.networks.back().prefix = 8;
  out.networks.push_back(*parse_address("::1"));
  if (!text) return out;
  std::string_view rest = *text;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view entry = common::js_trim(rest.substr(0, comma));
    if (!entry.empty()) {
      const auto slash = entry.find('/');
      auto net = parse_address(entry.substr(0, slash));
      bool valid = net.has_value();
      if (valid && slash != std::string_view::npos) {
        const std::string_view digits = entry.substr(slash + 1);
        // The limit follows the parsed family, so an entry written as a mapped address is held to
        // 32 as well. "/33" on IPv4 is refused, while "/0" is accepted and matches every address
        // of its family.
        const unsigned max = net->v6 ? 128 : 32;
        valid = !digits.empty() && digits.size() <= 3;
        unsigned value = 0;
        for (char c : digits) {
          if (c < '0' || c > '9') valid = false;
          value = value * 10 + static_cast<unsigned>(c - '0');
        }
        valid = valid && value <= max;
        if (valid) net->prefix = value;
      }
      if (valid) {
        out.networks.push_back(*net);
      } else {
        common::err_line(
            fmt::format("  {}: \"{}\" is not an address or a CIDR range; ignored.", kTrustedProxiesVar, entry));
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

bool TrustedProxies::contains(const Network& a) const {
  for (const Network& n : networks) {
    if (n.v6 != a.v6) continue;
    // Whole bytes are compared first, then the leftover bits. A /12 gives whole = 1, bits = 4 and
    // mask 0xf0, so byte 0 must be equal and byte 1 must agree in its upper half. A /32 or /128
    // leaves bits at 0, which keeps address[whole] from being read past the end.
    const unsigned whole = n.prefix / 8, bits = n.prefix % 8;
    if (std::memcmp(n.address.data(), a.address.data(), whole) != 0) continue;
    if (bits != 0) {
      const auto mask = static_cast<std::uint8_t>(0xff << (8 - bits));
      if ((n.address[whole] & mask) != (a.address[whole] & mask)) continue;
    }
    return true;
  }
  return false;
}

const TrustedProxies& trusted() {
  static const TrustedProxies list = [] {
    const auto value = common::var(kTrustedProxiesVar);
    return TrustedProxies::parse(value ? std::optional<std::string_view>(*value) : std::nullopt);
  }();
  return list;
}

bool is_trusted_peer(std::string_view peer, const TrustedProxies& proxies) {
  const auto net = parse_address(peer);
  return net && proxies.contains(*net);
}

std::string client_ip(std::string_view peer, const net::Headers& headers, const TrustedProxies& proxies) {
  const auto peer_net = parse_address(peer);
  if (!peer_net) return std::string(peer);
  const std::string peer_text = address_text(*peer_net);
  if (!proxies.contains(*peer_net)) return peer_text;
  // Repeated headers are joined in order into one chain. The pieces below are views into this
  // string, so it must stay unchanged while they are used.
  std::string joined;
  bool first = true;
  for (std::string_view v : headers.get_all("x-forwarded-for")) {
    if (!common::is_visible_header_value(v)) continue;
    if (!first) joined += ',';
    joined += v;
    first = false;
  }
  std::vector<std::string_view> pieces;
  std::string_view rest = joined;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view piece = common::js_trim(rest.substr(0, comma));
    if (!piece.empty()) pieces.push_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // Walks from the right, the end nearest to this server. For "A, B, C" with only C trusted the
  // answer is B, and A is never looked at. If all of them are trusted, the leftmost is returned;
  // an unreadable piece met on the way gives the peer instead.
  for (std::size_t i = pieces.size(); i-- > 0;) {
    const auto addr = parse_address(pieces[i]);
    if (!addr) return peer_text;
    if (!proxies.contains(*addr) || i == 0) return address_text(*addr);
  }
  return peer_text;
}

}  // namespace net
