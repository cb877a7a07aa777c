#include "net/once_signal.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace net {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

// One waiting coroutine's wake-up: a one-slot channel that notify sends into, safe from
// any thread.
struct OnceSignal::Waiter {
  explicit Waiter(const asio::any_io_executor& ex) : wake(ex, 1) {}
  asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
};

void OnceSignal::notify() {
  std::vector<std::shared_ptr<Waiter>> woken;
  {
    std::lock_guard hold(mu_);
    if (notified_) return;
    notified_ = true;
    woken.swap(waiters_);
  }
  for (const auto& w : woken) (void)w->wake.try_send(boost::system::error_code{});
}

bool OnceSignal::notified() const {
  std::lock_guard hold(mu_);
  return notified_;
}

Async<bool> OnceSignal::wait(std::optional<std::chrono::steady_clock::duration> limit) {
  const auto ex = co_await asio::this_coro::executor;
  auto waiter = std::make_shared<Waiter>(ex);
  {
    std::lock_guard hold(mu_);
    if (notified_) co_return true;
    waiters_.push_back(waiter);
  }
  // Without a limit the wait still needs a timer to race against; ten years stands for none.
  asio::steady_timer timer(ex, limit.value_or(std::chrono::hours(24 * 365 * 10)));
  try {
    co_await (waiter->wake.async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
  } catch (const boost::system::system_error&) {
    // A cancelled wait reads as the time-out; the state below decides.
  }
  std::lock_guard hold(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), waiter), waiters_.end());
  co_return notified_;
}

}  // namespace net
