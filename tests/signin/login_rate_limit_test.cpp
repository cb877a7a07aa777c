// The login limits: windows per client address and per user name on a fake clock, and the
// settlement of reserved tries.
#include "signin/login_rate_limit.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <variant>

#include "support/fake_clock.h"

namespace {

using signin::Counter;
using signin::PasswordAttempt;
using test_support::FakeClock;
using namespace std::chrono_literals;

// Drives the login limits through free functions whose counts outlive a single call, so each test
// uses keys of its own. check counts a try at once per address, while reserve hands out a
// PasswordAttempt that is settled by keep or clear, or given back when destroyed. A refused
// reserve returns the message as the variant's second alternative, which this helper tells apart
// by index. Time is moved by hand except in the thread test, which uses the default clock.
bool reserved(const std::variant<PasswordAttempt, std::string>& r) { return r.index() == 0; }

TEST(LoginRateLimit, WaitSecondsRoundUpAndNeverAnswerZero) {
  EXPECT_EQ(signin::wait_seconds(59200ms), 60u);
  EXPECT_EQ(signin::wait_seconds(3s), 3u);
  // Rounding has to start from the full precision: cutting 400us down to milliseconds first would
  // give 0.
  EXPECT_EQ(signin::wait_seconds(400us), 1u);
}

TEST(LoginRateLimit, FiveTriesPerAddressInAFixedWindow) {
  FakeClock clock;
  const net::Headers none;
  const std::string peer = "192.0.2.201";
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(signin::check(peer, none, clock)) << i;
  // 59.2 seconds of the window remain, which the refusal below reports as 60.
  clock.advance(800ms);
  const auto refused = signin::check(peer, none, clock);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  EXPECT_EQ(refused->headers.get("Retry-After"), "60");
  EXPECT_EQ(refused->body,
            R"({"success":false,"token":null,"user":null,"error":"Too many login attempts. Try again in 60s."})");
  // 58.8 seconds have now passed, so 1.2 remain and round up to 2. Had the refusal restarted the
  // window, the answer would be 60 again.
  clock.advance(58s);
  EXPECT_EQ(signin::check(peer, none, clock)->headers.get("Retry-After"), "2") << "refusals do not move the window";
  // This reaches exactly 60 seconds, which already belongs to the next window.
  clock.advance(1200ms);
  EXPECT_FALSE(signin::check(peer, none, clock)) << "a new window opens at its end";

  // The check above used one try of the new window, so five more can pass only if clear removes
  // it.
  signin::clear(peer, none);
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(signin::check(peer, none, clock)) << "after clear " << i;
  EXPECT_TRUE(signin::check(peer, none, clock));
}

TEST(LoginRateLimit, PasswordTriesAreKeptClearedOrGivenBack) {
  FakeClock clock;
  const std::string key = "pw-keeper";
  for (int i = 0; i < 4; ++i) {
    auto r = signin::reserve(Counter::PASSWORD, key, clock);
    ASSERT_TRUE(reserved(r));
    std::get<PasswordAttempt>(std::move(r)).keep();
  }
  // Four tries are kept, leaving one place. If a dropped attempt still counted, the second pass of
  // this loop would be refused.
  for (int i = 0; i < 3; ++i) {
    auto dropped = signin::reserve(Counter::PASSWORD, key, clock);  // given back unsettled
    ASSERT_TRUE(reserved(dropped)) << i;
  }
  auto fifth = signin::reserve(Counter::PASSWORD, key, clock);
  ASSERT_TRUE(reserved(fifth));
  std::get<PasswordAttempt>(std::move(fifth)).keep();
  const auto sixth = signin::reserve(Counter::PASSWORD, key, clock);
  ASSERT_FALSE(reserved(sixth));
  EXPECT_EQ(std::get<std::string>(sixth), "Too many wrong passwords. Try again in 60s.");

  // A PASSWORD success clears the LOGIN failures too; a LOGIN success leaves PASSWORD.
  for (int i = 0; i < 30; ++i) std::get<PasswordAttempt>(signin::reserve(Counter::LOGIN, key, clock)).keep();
  // std::get throws on a refusal, so the loop above proves that 30 LOGIN tries fit and this one is
  // the first too many.
  ASSERT_FALSE(reserved(signin::reserve(Counter::LOGIN, key, clock)));
  signin::clear_password_failures(key);
  // This attempt stays open while PASSWORD is filled again, so that its clear below runs against a
  // full PASSWORD counter.
  auto login = signin::reserve(Counter::LOGIN, key, clock);
  ASSERT_TRUE(reserved(login));
  for (int i = 0; i < 5; ++i) std::get<PasswordAttempt>(signin::reserve(Counter::PASSWORD, key, clock)).keep();
  std::get<PasswordAttempt>(std::move(login)).clear();
  EXPECT_FALSE(reserved(signin::reserve(Counter::PASSWORD, key, clock)));
}

TEST(LoginRateLimit, ATryGivenBackAfterItsWindowChangesNothingInTheNext) {
  FakeClock clock;
  const std::string key = "window-renewed";
  auto old = signin::reserve(Counter::PASSWORD, key, clock);
  ASSERT_TRUE(reserved(old));
  clock.advance(61s);
  for (int i = 0; i < 5; ++i) std::get<PasswordAttempt>(signin::reserve(Counter::PASSWORD, key, clock)).keep();
  { auto drop = std::move(old); }
  // The old attempt was dropped just above. Taking it off by key alone would lower the new
  // window's five to four and let this try through.
  EXPECT_FALSE(reserved(signin::reserve(Counter::PASSWORD, key, clock)));
}

TEST(LoginRateLimit, ConcurrentReservationsForTheLastTryGrantExactlyOne) {
  for (int round = 0; round < 20; ++round) {
    const std::string key = "race-" + std::to_string(round);
    // Four kept tries leave a single place for the two threads. The key changes per round because
    // earlier counts remain.
    for (int i = 0; i < 4; ++i) std::get<PasswordAttempt>(signin::reserve(Counter::PASSWORD, key)).keep();
    std::atomic<int> granted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&] {
        auto r = signin::reserve(Counter::PASSWORD, key);
        if (reserved(r)) {
          ++granted;
          // Without keep, the winner's attempt would be given back at the end of the lambda, and
          // the other thread could then rightly be granted one too.
          std::get<PasswordAttempt>(std::move(r)).keep();
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(granted.load(), 1) << round;
  }
}

}  // namespace
