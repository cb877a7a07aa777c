// A re-armable time limit for one connection's current step (handshake, request head,
// body, answer). When the limit passes, `on_expire` runs on the connection's executor
// (typically closing its socket, which fails the pending operation). Internal to the
// server layer; every member must be called on the executor given at construction.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace net::detail {

class Deadline {
 public:
  Deadline(boost::asio::any_io_executor ex, std::function<void()> on_expire)
      : timer_(std::move(ex)), state_(std::make_shared<State>()) {
    state_->on_expire = std::move(on_expire);
  }
  ~Deadline() { disarm(); }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  void arm(std::chrono::steady_clock::duration limit) {
    const std::uint64_t gen = ++state_->generation;
    timer_.expires_after(limit);
    timer_.async_wait([state = state_, gen](const boost::system::error_code& ec) {
      // A wait that was cancelled, re-armed or outlived by its owner does nothing.
      if (!ec && state->generation == gen && state->on_expire) state->on_expire();
    });
  }

  void disarm() {
    ++state_->generation;
    timer_.cancel();
  }

 private:
  struct State {
    std::uint64_t generation = 0;  // bumped by every arm and disarm
    std::function<void()> on_expire;
  };
  boost::asio::steady_timer timer_;
  std::shared_ptr<State> state_;
};

}  // namespace net::detail
