// The login limits: windows per client address and per user name on a fake clock, the
// client address behind trusted proxies, the trusted-proxy list, and the settlement of
// reserved tries.
#include "net/login_rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include "support/fake_clock.h"

namespace {

using net::Counter;
using net::PasswordAttempt;
using test_support::FakeClock;
using namespace std::chrono_literals;

bool reserved(const std::variant<PasswordAttempt, std::string>& r) { return r.index() == 0; }

TEST(LoginRateLimit, WaitSecondsRoundUpAndNeverAnswerZero) {
  EXPECT_EQ(net::wait_seconds(59200ms), 60u);
  EXPECT_EQ(net::wait_seconds(3s), 3u);
  EXPECT_EQ(net::wait_seconds(400us), 1u);
}

TEST(LoginRateLimit, FiveTriesPerAddressInAFixedWindow) {
  FakeClock clock;
  const net::Headers none;
  const std::string peer = "192.0.2.201";
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(net::check(peer, none, clock)) << i;
  clock.advance(800ms);
  const auto refused = net::check(peer, none, clock);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->headers.get("Retry-After"), "60");
  EXPECT_EQ(refused->body,
            R"({"success":false,"token":null,"user":null,"error":"Too many login attempts. Try again in 60s."})");
  clock.advance(58s);
  EXPECT_EQ(net::check(peer, none, clock)->headers.get("Retry-After"), "2") << "refusals do not move the window";
  clock.advance(1200ms);
  EXPECT_FALSE(net::check(peer, none, clock)) << "a new window opens at its end";

  net::clear(peer, none);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(net::check(peer, none, clock)) << "after clear " << i;
  EXPECT_TRUE(net::check(peer, none, clock));
}

TEST(LoginRateLimit, ClientAddressBehindTrustedProxies) {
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

TEST(LoginRateLimit, TrustedProxyEntries) {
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

TEST(LoginRateLimit, PasswordTriesAreKeptClearedOrGivenBack) {
  FakeClock clock;
  const std::string key = "pw-keeper";
  for (int i = 0; i < 4; ++i) {
    auto r = net::reserve(Counter::PASSWORD, key, clock);
    ASSERT_TRUE(reserved(r));
    std::get<PasswordAttempt>(std::move(r)).keep();
  }
  for (int i = 0; i < 3; ++i) {
    auto dropped = net::reserve(Counter::PASSWORD, key, clock);  // given back unsettled
    ASSERT_TRUE(reserved(dropped)) << i;
  }
  auto fifth = net::reserve(Counter::PASSWORD, key, clock);
  ASSERT_TRUE(reserved(fifth));
  std::get<PasswordAttempt>(std::move(fifth)).keep();
  const auto sixth = net::reserve(Counter::PASSWORD, key, clock);
  ASSERT_FALSE(reserved(sixth));
  EXPECT_EQ(std::get<std::string>(sixth), "Too many wrong passwords. Try again in 60s.");

  // A PASSWORD success clears the LOGIN failures too; a LOGIN success leaves PASSWORD.
  for (int i = 0; i < 30; ++i) std::get<PasswordAttempt>(net::reserve(Counter::LOGIN, key, clock)).keep();
  ASSERT_FALSE(reserved(net::reserve(Counter::LOGIN, key, clock)));
  net::clear_password_failures(key);
  auto login = net::reserve(Counter::LOGIN, key, clock);
  ASSERT_TRUE(reserved(login));
  for (int i = 0; i < 5; ++i) std::get<PasswordAttempt>(net::reserve(Counter::PASSWORD, key, clock)).keep();
  std::get<PasswordAttempt>(std::move(login)).clear();
  EXPECT_FALSE(reserved(net::reserve(Counter::PASSWORD, key, clock)));
}

TEST(LoginRateLimit, ATryGivenBackAfterItsWindowChangesNothingInTheNext) {
  FakeClock clock;
  const std::string key = "window-renewed";
  auto old = net::reserve(Counter::PASSWORD, key, clock);
  ASSERT_TRUE(reserved(old));
  clock.advance(61s);
  for (int i = 0; i < 5; ++i) std::get<PasswordAttempt>(net::reserve(Counter::PASSWORD, key, clock)).keep();
  { auto drop = std::move(old); }
  EXPECT_FALSE(reserved(net::reserve(Counter::PASSWORD, key, clock)));
}

TEST(LoginRateLimit, ConcurrentReservationsForTheLastTryGrantExactlyOne) {
  for (int round = 0; round < 20; ++round) {
    const std::string key = "race-" + std::to_string(round);
    for (int i = 0; i < 4; ++i) std::get<PasswordAttempt>(net::reserve(Counter::PASSWORD, key)).keep();
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        auto r = net::reserve(Counter::PASSWORD, key);
        if (reserved(r)) {
          ++granted;
          std::get<PasswordAttempt>(std::move(r)).keep();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 1) << round;
  }
}

}  // namespace
