/*
 * Pins how a peer address becomes the key that connections are counted under, first through the
 * key function alone and then through admission, where peers sharing a key compete for one slot.
 */
#include "net/serve_limits.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/http_session.h"

namespace {

TEST(AddressKey, IPv4AsItIsAndIPv6ByItsSlash64) {
  // The IPv6 key keeps the first four groups and zeroes the rest, so "::1" becomes "::/64"; text
  // that is no address comes back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:10.0.0.7", "10.0.0.7"},
      {"2001:db8:0:1::5", "2001:db8:0:1::/64"},
      {"2001:db8:0:1:ffff:ffff:ffff:ffff", "2001:db8:0:1::/64"},
      {"2001:db8:0:2::5", "2001:db8:0:2::/64"},
      {"::1", "::/64"},
      {"fe80::1:2:3:4", "fe80::/64"},
      {"", ""},
      {"not an address", "not an address"},
  };
  for (const auto& [peer, key] : cases) EXPECT_EQ(net::detail::address_key(peer), key) << peer;
}

// Addresses of one /64 share one share of the connections; an IPv4 client is the same
// client whether it comes as IPv4 or IPv4-mapped IPv6.
TEST(AddressKey, AdmissionCountsAPeerUnderItsKey) {
  // Six attempts cannot reach the total of 16, so a refusal here comes from the per-address limit.
  net::detail::ServeShared shared({}, net::ServeOptions{.max_connections = 16, .max_connections_per_address = 1});
  std::vector<net::detail::Admission> held;
  const auto admitted = [&](const char* peer) {
    held.push_back(shared.admit_peer(peer));
    return held.back().connection.held() != 0;
  };
  EXPECT_TRUE(admitted("2001:db8:0:1::5"));
  EXPECT_FALSE(admitted("2001:db8:0:1:aaaa::9"));
  EXPECT_TRUE(admitted("2001:db8:0:2::5"));
  EXPECT_TRUE(admitted("::ffff:10.0.0.7"));
  EXPECT_FALSE(admitted("10.0.0.7"));
  EXPECT_TRUE(admitted("10.0.0.8"));
}

}  // namespace
