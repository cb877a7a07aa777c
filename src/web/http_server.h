// HTTP/1.1 serving over a bound listener (plain or TLS, see tls_listener.h).
//
// Each accepted connection gets a task of its own that reads requests, converts them to
// `web::Request`, awaits the handler and writes its `web::Response`; handlers never see
// the server library. Per connection: keep-alive as the client asks; a request head must
// arrive within 30 s of waiting for it (idle keep-alive connections end then too); a body
// within 300 s; an answer must be taken by the client within 300 s. Bodies are collected
// whole before the handler runs, up to kMaxBodyBytes: a longer body reaches the handler
// cut to kMaxBodyBytes + 1 bytes (so its length shows the overflow; the body readers answer
// 413) and the connection closes after that answer. HEAD answers and answers marked
// `omit_body` carry the Content-Length of their body but no body bytes; 1xx, 204 and 304
// answers carry neither. A handler that throws answers 500 {"error":"Internal server
// error"} and the failure is printed on standard error.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "web/async.h"
#include "web/http_types.h"

namespace tls {
class Listener;
}

namespace web {

using Handler = std::function<Async<Response>(Request)>;

struct ServeOptions {
  // Fill Request::remote_addr with the peer's IP address (the setup wizard serves without).
  bool with_peer_address = true;
};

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
Async<void> serve(tls::Listener listener, Handler handler, ServeOptions options = {},
                  std::shared_ptr<GracefulStop> stop = nullptr);

}  // namespace web
