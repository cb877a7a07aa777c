// HTTP/1.1 serving over a bound listener (plain or TLS, see tls_listener.h).
//
// Each accepted connection gets a task of its own that reads requests, converts them to
// `net::Request`, awaits the handler and writes its `net::Response`; handlers never see
// the server library. Per connection: keep-alive as the client asks; a new connection must
// send its first bytes within 5 s (over TLS: once its handshake is done), and a connection
// that has served requests may stay idle for 30 s; a request head must arrive within 30 s
// of waiting for it; a body within 300 s; an answer must be taken by the client within
// 300 s. Bodies are collected
// whole before the handler runs, up to kMaxBodyBytes: a longer body reaches the handler
// cut to kMaxBodyBytes + 1 bytes (so its length shows the overflow; the body readers answer
// 413) and the connection closes after that answer. HEAD answers and answers marked
// `omit_body` carry the Content-Length of their body but no body bytes; 1xx, 204 and 304
// answers carry neither. A handler that throws answers 500 {"error":"Internal server
// error"} and the failure is printed on standard error; so does any other failure while a
// request is being served, which also ends its connection.
//
// What a request may hold is bounded: its head, and every part of a chunked body that must
// be seen whole (a chunk's size line, the trailer fields), by kHeaderBytes (beyond: 431,
// and the connection closes); an HTTP/1.1 request must carry exactly one Host field (else
// 400), and a request whose body is framed by another transfer coding than chunked alone
// is answered 400 (the last coding is not chunked) or 501 (chunked over another coding)
// and its connection closes, its body unread. What the server holds at once is bounded by
// the limits of ServeOptions: beyond any of them, the connection or request is answered
// 503 {"error":"Server busy"} and closed, while the connections already open go on being
// served; but a connection beyond the whole limit first has the oldest connection that
// has not yet sent a whole request head closed to make room for it. Each limit reached is
// printed on standard error at most once a minute.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/async.h"
#include "net/http_types.h"

namespace net {
class Listener;
}

namespace net {

using Handler = std::function<Async<Response>(Request)>;

inline constexpr std::size_t kHeaderBytes = 64 * 1024;
inline constexpr std::size_t kDefaultMaxConnections = 4096;
inline constexpr std::size_t kDefaultMaxConnectionsPerAddress = 512;
inline constexpr std::size_t kDefaultMaxBodyMemory = 256 * 1024 * 1024;
inline constexpr std::string_view kServerBusy = R"({"error":"Server busy"})";

struct ServeOptions {
  // Fill Request::remote_addr with the peer's IP address (the setup wizard serves without).
  bool with_peer_address = true;
  // Connections open at once, each counted from its accept (a TLS handshake included)
  // until it closes. One beyond takes the place of the oldest connection that has not
  // yet sent a whole request head (silent, in its handshake or partway through its head),
  // which is closed unanswered; connections that have sent one (waiting for the next,
  // in the middle of a body or an answer) are kept. When there is none to close, the
  // newcomer is answered 503 and closed (over TLS after its handshake); while 64 such
  // answers are under way, further ones are closed unanswered.
  std::size_t max_connections = kDefaultMaxConnections;
  // Connections open at once from one peer address (an IPv6 peer: from its /64 network),
  // answered 503 beyond it as above, so that one client cannot take every place.
  std::size_t max_connections_per_address = kDefaultMaxConnectionsPerAddress;
  // Bytes held at once by the request bodies being collected, over all connections. A
  // request whose body would take more is answered 503 and its connection closes.
  std::size_t max_body_memory = kDefaultMaxBodyMemory;
};

// `options` with the limits set by OMBRIX_MAX_CONNECTIONS and
// OMBRIX_MAX_CONNECTIONS_PER_ADDRESS (counts) and OMBRIX_MAX_BODY_MEMORY_MIB (mebibytes),
// as `lookup` answers them; a variable that is not
// set leaves its limit as it is. A value that is not a whole number in range is an error
// that names the variable, the range and the value.
common::Result<ServeOptions> with_limit_overrides(
    ServeOptions options, const std::function<std::optional<std::string>(std::string_view)>& lookup);

// Ends a serve call gracefully: the listener stops accepting, idle connections close,
// busy ones finish their current request and close; serve then returns. Thread-safe;
// requesting twice is harmless.
class GracefulStop {
 public:
  GracefulStop();
  ~GracefulStop();
  void request();
  bool requested() const;

  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  std::shared_ptr<State> state_;
};

// Serves until the listener fails for good or `stop` is requested; never throws.
Async<void> serve(net::Listener listener, Handler handler, ServeOptions options = {},
                  std::shared_ptr<GracefulStop> stop = nullptr);

}  // namespace net
