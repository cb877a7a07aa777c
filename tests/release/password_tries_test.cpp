// The limit on re-entered passwords: five tries per name and window, the seconds to wait,
// and how settled tries count. The counts are process-wide, so each test uses names of
// its own.
#include "release/password_tries.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "support/fake_clock.h"

namespace {

using namespace std::chrono_literals;

TEST(PasswordTries, FivePerWindowThenTheWaitInWholeSeconds) {
  test_support::FakeClock clock;
  release::SignInPasswordTries tries(clock);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tries.reserve("bob").ok()) << i;
  clock.advance(800ms);
  auto refused = tries.reserve("bob");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "Too many wrong passwords. Try again in 60s.");
  EXPECT_TRUE(tries.reserve("carol").ok()) << "names count apart";
  clock.advance(59s);
  EXPECT_EQ(tries.reserve("bob").error(), "Too many wrong passwords. Try again in 1s.");
  clock.advance(200ms);
  EXPECT_TRUE(tries.reserve("bob").ok()) << "a new window opens";
}

TEST(PasswordTries, ReleasedAndClearedTries) {
  test_support::FakeClock clock;
  release::SignInPasswordTries tries(clock);
  const auto first = *tries.reserve("bob2");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tries.reserve("bob2").ok());
  tries.release(first);
  const auto last = tries.reserve("bob2");
  ASSERT_TRUE(last.ok()) << "a try given back frees its place";
  EXPECT_FALSE(tries.reserve("bob2").ok());
  tries.clear(*last);
  EXPECT_TRUE(tries.reserve("bob2").ok()) << "a right password forgets the failures";

  // A try of an ended window is not given back against the next one.
  clock.advance(61s);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tries.reserve("dan").ok());
  const auto old = *tries.reserve("erin");
  clock.advance(61s);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(tries.reserve("erin").ok());
  tries.release(old);
  EXPECT_FALSE(tries.reserve("erin").ok());
}

TEST(PasswordTries, TheLastTryOfAWindowGoesToOneCaller) {
  test_support::FakeClock clock;
  release::SignInPasswordTries tries(clock);
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(tries.reserve("bob3").ok());
  std::atomic<int> granted{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) callers.emplace_back([&] { granted += tries.reserve("bob3").ok() ? 1 : 0; });
  for (auto& t : callers) t.join();
  EXPECT_EQ(granted.load(), 1);
}

}  // namespace
