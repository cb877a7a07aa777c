/*
 * Sends work to the blocking pool from a task and checks that its value comes back, and that an
 * exception comes back as a refusal with status 500 while its text goes to the log. The test
 * thread waits on a future that the task fulfils.
 */
#include "net/blocking.h"

#include <gtest/gtest.h>

#include <future>
#include <stdexcept>

#include "net/runtime.h"

namespace {

// Runs one handler-shaped task that awaits the blocking pool, and hands its answer out.
net::Async<void> answer_of(bool fail, std::promise<net::OrRefusal<int>>* out) {
  auto r = co_await net::on_blocking_pool([fail]() -> net::OrRefusal<int> {
    if (fail) throw std::runtime_error("pool boom");
    return 7;
  });
  out->set_value(std::move(r));
}

TEST(OnBlockingPool, AHandlersResultOrRefusalComesBackWhole) {
  net::Runtime runtime(net::Runtime::Options{.io_threads = 2});
  for (const bool fail : {false, true}) {
    std::promise<net::OrRefusal<int>> promise;
    auto future = promise.get_future();
    // Capture starts before the task does, so that nothing it logs is missed.
    testing::internal::CaptureStderr();
    runtime.spawn(answer_of(fail, &promise), "test");
    auto r = future.get();
    const std::string logged = testing::internal::GetCapturedStderr();
    if (!fail) {
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(*r, 7);
      continue;
    }
    ASSERT_FALSE(r.ok());
    const net::Response answer = r.error().to_response();
    EXPECT_EQ(answer.status, 500);
    EXPECT_EQ(answer.body, net::kInternalErrorBody);
    EXPECT_NE(logged.find("pool boom"), std::string::npos) << logged;
  }
}

}  // namespace
