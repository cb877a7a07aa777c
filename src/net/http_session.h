// Internal to the server layer: what a serve call shares with its connections, and the
// two connection kinds' entry points (each in its own translation unit, so the plain and
// the TLS session compile in parallel).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "common/console.h"
#include "common/error.h"
#include "net/http_server.h"
#include "net/serve_limits.h"

namespace net::detail {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// Refused connections answered at once; past them a refused connection is closed unanswered.
// Writing the answer and its lingering close take up to a few seconds each (over TLS, a
// handshake first), which a flood of connections must not be able to pile up.
inline constexpr std::size_t kMaxRefusing = 64;

// What an accepted connection may do: be served while it holds `connection` (and its
// place under its address, `address`), be answered 503 and closed while it holds
// `refusal`, or (holding neither) be closed at once. `order` numbers the connections in
// the order they were accepted.
struct Admission {
  Budget::Lease connection;
  KeyedCounts::Lease address;
  Budget::Lease refusal;
  std::uint64_t order = 0;
};

// Shared by one serve call and every connection it started.
class ServeShared {
 public:
  ServeShared(Handler handler, ServeOptions options)
      : handler(std::move(handler)),
        options(options),
        connections(options.max_connections),
        per_address(options.max_connections_per_address),
        refusals(kMaxRefusing),
        body_memory(options.max_body_memory) {}

  const Handler handler;
  const ServeOptions options;
  const Budget connections;       // one unit per open connection
  const KeyedCounts per_address;  // the open connections of each peer address
  const Budget refusals;          // one unit per refused connection being answered
  const Budget body_memory;       // bytes held by the bodies being collected

  // Takes a place for a connection just accepted from `peer` (counted under its
  // address_key). When every place is taken, the oldest connection that has not
  // completed a request is closed to make room; only when there is none is the newcomer
  // refused, and the refusal notes the limit.
  Admission admit_peer(const std::string& peer);

  // A connection that has not completed a request: from expose() until settle(), `close`
  // (which must not block: it posts to the connection's strand) may be called once, from
  // any thread, to close it for room. settle() answers false when that has happened (the
  // connection is being closed and should end), or when it is not exposed.
  void expose(std::uint64_t order, std::function<void()> close);
  bool settle(std::uint64_t order);
  // Print that a limit was reached, each at most once a minute.
  void note_connection_limit();
  void note_address_limit(const std::string& peer);
  void note_body_memory_limit();

  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  // Registers a live connection; `close_if_idle` is called (from any thread) when a
  // graceful stop begins. Answers the id for remove().
  std::uint64_t add(std::function<void()> close_if_idle);
  void remove(std::uint64_t id);

  // Marks the stop, asks every idle connection to close, and calls `all_ended` once no
  // connection is left (at once when none is open).
  void begin_stop(std::function<void()> all_ended);

 private:
  Throttle connection_note_{std::chrono::minutes(1)};
  Throttle address_note_{std::chrono::minutes(1)};
  Throttle body_memory_note_{std::chrono::minutes(1)};
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::uint64_t next_id_ = 1;                                      // guarded by mu_
  std::unordered_map<std::uint64_t, std::function<void()>> live_;  // guarded by mu_
  std::function<void()> all_ended_;                                // guarded by mu_

  // Closes the oldest exposed connection; false when none is exposed.
  bool close_oldest_unproven();

  std::atomic<std::uint64_t> next_order_{1};
  std::mutex unproven_mu_;
  // The exposed connections by accept order, with their closers.
  std::map<std::uint64_t, std::function<void()>> unproven_;  // guarded by unproven_mu_
};

// The completion of a connection's task: a failure that escaped it is printed as
// "  {what} failed: {reason}".
inline auto log_failure(std::string what) {
  return [what = std::move(what)](std::exception_ptr e) {
    if (e) common::err_line("  " + what + " failed: " + common::exception_text(e));
  };
}

// Calls `f` when `stop` is requested (at once when it already was), from any thread.
void on_graceful_stop(const std::shared_ptr<GracefulStop>& stop, std::function<void()> f);

// Start a connection's task on a strand of its own; they return at once. A session holds
// its admission's leases until it ends; a refusal (503 {"error":"Server busy"}, then a
// lingering close) holds its `refusal` lease.
void start_plain_session(boost::asio::ip::tcp::socket socket, std::string peer, std::shared_ptr<ServeShared> shared,
                         Admission admission);
void start_tls_session(std::unique_ptr<TlsStream> stream, std::string peer, std::shared_ptr<ServeShared> shared,
                       Admission admission);
void start_plain_refusal(boost::asio::ip::tcp::socket socket, Budget::Lease refusal);
void start_tls_refusal(std::unique_ptr<TlsStream> stream, Budget::Lease refusal);

}  // namespace net::detail
