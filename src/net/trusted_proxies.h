// The trusted proxies of the process and the client address of a request behind them.
//
// A request whose TCP peer is in a trusted network may name the address it was made for in
// "x-forwarded-for"; the client address is then the nearest untrusted address of that
// chain. The trusted networks are 127.0.0.0/8, ::1/128 and those of
// OMBRIX_TRUSTED_PROXIES, read once per process.
//
// Any thread: the process-wide list is built once and never changes afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.h"

namespace net {

inline constexpr std::string_view kTrustedProxiesVar = "OMBRIX_TRUSTED_PROXIES";

// One network of the trusted list.
struct Network {
  bool v6 = false;
  std::array<std::uint8_t, 16> address{};  // IPv4 in the first 4 bytes
  unsigned prefix = 0;
};

struct TrustedProxies {
  std::vector<Network> networks;

  // 127.0.0.0/8 and ::1/128, then the valid entries of `text` in order. Each invalid
  // entry prints "  OMBRIX_TRUSTED_PROXIES: \"<entry>\" is not an address or a CIDR
  // range; ignored." on standard error and is skipped.
  static TrustedProxies parse(std::optional<std::string_view> text);
  bool contains(const Network& address) const;
};

// The process-wide list, built from the environment at the first call.
const TrustedProxies& trusted();

// True when the peer address is in a trusted network.
bool is_trusted_peer(std::string_view peer, const TrustedProxies& proxies = trusted());

// The client address of a request from `peer` (an IP address text) with `headers`: the
// peer, or, when the peer is a trusted proxy, the nearest untrusted address of the
// "x-forwarded-for" chain.
std::string client_ip(std::string_view peer, const net::Headers& headers, const TrustedProxies& proxies = trusted());

}  // namespace net
