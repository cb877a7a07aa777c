// The trusted-proxy list and the client address of a request behind it.
#include "net/trusted_proxies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(TrustedProxies, ClientAddressBehindTrustedProxies) {
  const auto proxies = net::TrustedProxies::parse(std::string_view("10.0.0.0/8"));
  const auto plain = net::TrustedProxies::parse(std::nullopt);
  struct Case {
    const char* what;
    std::string peer;
    std::vector<std::string> forwarded;
    const net::TrustedProxies& list;
    std::string client;
  };
  const Case cases[] = {
      {"untrusted peer", "10.0.0.5", {"203.0.113.4"}, plain, "10.0.0.5"},
      {"trusted peer", "10.0.0.5", {"203.0.113.4"}, proxies, "203.0.113.4"},
      {"nearest untrusted hop", "127.0.0.1", {"203.0.113.4, 127.0.0.1"}, plain, "203.0.113.4"},
      {"not an address", "127.0.0.1", {"somewhere"}, plain, "127.0.0.1"},
      {"mapped peer", "::ffff:127.0.0.1", {}, plain, "127.0.0.1"},
      {"two headers", "127.0.0.1", {"198.51.100.1", "198.51.100.2"}, plain, "198.51.100.2"},
      {"only trusted hops", "127.0.0.1", {"10.1.1.1,127.0.0.2"}, proxies, "10.1.1.1"},
      {"IPv6 compressed", "::1", {"2001:db8:0:0:0:0:0:1"}, plain, "2001:db8::1"},
      {"empty pieces", "127.0.0.1", {" , ,"}, plain, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    net::Headers h;
    for (const auto& v : c.forwarded) h.add("X-Forwarded-For", v);
    EXPECT_EQ(net::client_ip(c.peer, h, c.list), c.client) << c.what;
  }
}

TEST(TrustedProxies, TrustedProxyEntries) {
  testing::internal::CaptureStderr();
  const auto good = net::TrustedProxies::parse(std::string_view(" 10.0.0.0/8 ,\tfd00::/8,, 192.168.1.7"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(good.networks.size(), 5u);
  EXPECT_EQ(good.networks[4].prefix, 32u);
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/+8", "::1/0129", "proxy.example"}) {
    testing::internal::CaptureStderr();
    const auto list = net::TrustedProxies::parse(std::string_view(bad));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("  OMBRIX_TRUSTED_PROXIES: \"") + bad + "\" is not an address or a CIDR range; ignored.\n");
    EXPECT_EQ(list.networks.size(), 2u) << bad;
  }
  net::Headers h;
  h.add("X-Forwarded-For", "203.0.113.9");
  EXPECT_EQ(net::client_ip("10.200.3.4", h, good), "203.0.113.9") << "host bits ignored";
  EXPECT_EQ(net::client_ip("fd12::1", h, good), "203.0.113.9");
  EXPECT_EQ(net::client_ip("192.168.1.8", h, good), "192.168.1.8");
}

}  // namespace
