// Listening sockets for every server of the process, plain or TLS as `net::ACTIVE` says.
//
// `net::bind` opens a listening TCP socket (non-blocking, SO_REUSEADDR, backlog 4096,
// close-on-exec). Accepted sockets send without delay (TCP_NODELAY). In TLS form each accepted connection does its
// handshake in a task of its own, limited to 10 s, so a silent or slow client never delays the others (its TLS state is
// made only once it has sent something); finished connections wait in a 64-slot queue until the serve loop takes them,
// in the order their handshakes finish. Accepted sockets are close-on-exec from the moment they exist. A Listener is a
// cheap handle; it is meant for one serve call.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace net {
class Runtime;
}

namespace net {

class ServerConfig;

class Listener {
 public:
  struct Impl;
  explicit Listener(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::uint16_t port() const;  // the bound port (useful after binding port 0)
  bool is_tls() const;
  const std::shared_ptr<Impl>& impl() const { return impl_; }

 private:
  std::shared_ptr<Impl> impl_;
};

// Binds "host:port" (every caller of the product passes "0.0.0.0:{port}") in the form that
// net::ACTIVE chooses. Errors are the operating system's ("Address already in use"), or
// "could not resolve to any address".
common::Result<Listener> bind(net::Runtime& runtime, std::string_view address);
// The same with an explicit TLS configuration (null: plain).
common::Result<Listener> bind(net::Runtime& runtime, std::string_view address,
                              std::shared_ptr<const ServerConfig> config);

}  // namespace net
