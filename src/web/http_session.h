// Internal to the server layer: what a serve call shares with its connections, and the
// two connection kinds' entry points (each in its own translation unit, so the plain and
// the TLS session compile in parallel).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "web/http_server.h"

namespace web::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Shared by one serve call and every connection it started.
class ServeShared {
 public:
  ServeShared(Handler handler, ServeOptions options)
      : handler(std::move(handler)), options(options) {}

  const Handler handler;
  const ServeOptions options;

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Registers a live connection; `close_if_idle` is called (from any thread) when a
  // graceful stop begins. Answers the id for remove().
  std::uint64_t add(std::function<void()> close_if_idle);
  void remove(std::uint64_t id);

  // Marks the stop, asks every idle connection to close, and calls `all_ended` once no
  // connection is left (at once when none is open).
  void begin_stop(std::function<void()> all_ended);

 private:
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::uint64_t next_id_ = 1;                                         // guarded by mu_
  std::unordered_map<std::uint64_t, std::function<void()>> live_;    // guarded by mu_
  std::function<void()> all_ended_;                                   // guarded by mu_
};

// Calls `f` when `stop` is requested (at once when it already was), from any thread.
void on_graceful_stop(const std::shared_ptr<GracefulStop>& stop, std::function<void()> f);

// Start a connection's task on a strand of its own; they return at once.
void start_plain_session(boost::asio::ip::tcp::socket socket, std::string peer,
                         std::shared_ptr<ServeShared> shared);
void start_tls_session(std::unique_ptr<TlsStream> stream, std::string peer,
                       std::shared_ptr<ServeShared> shared);

}  // namespace web::detail
