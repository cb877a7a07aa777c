#include "net/tls_listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <optional>

#include "net/deadline.h"
#include "net/http_session.h"
#include "net/runtime.h"
#include "net/tls.h"

namespace net {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;
using net::detail::TlsStream;

namespace {

constexpr auto kHandshakeLimit = std::chrono::seconds(10);
constexpr std::size_t kFinishedSlots = 64;
// Connections the kernel completes before they are accepted. The kernel caps it (at
// net.core.somaxconn); a small one makes a burst of connections wait for SYN retries,
// a second or more each time it fills.
constexpr int kBacklog = 4096;

struct Finished {
  std::unique_ptr<TlsStream> stream;
  std::string peer;
  net::detail::Admission admission;
};
using FinishedChannel = asio::experimental::concurrent_channel<void(error_code, Finished)>;

struct Accepted {
  tcp::socket socket;
  std::string peer;
};

std::string peer_text(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(ss).sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(ss).sin6_addr, buf, sizeof buf);
  }
  return buf;
}

}  // namespace

struct Listener::Impl {
  Impl(asio::io_context& io, tcp::acceptor acceptor, std::uint16_t port, std::shared_ptr<const ServerConfig> config)
      : io(io), acceptor(std::move(acceptor)), port(port), config(std::move(config)) {
    if (this->config) channel = std::make_unique<FinishedChannel>(io, kFinishedSlots);
  }

  asio::io_context& io;
  tcp::acceptor acceptor;
  const std::uint16_t port;
  const std::shared_ptr<const ServerConfig> config;  // null: plain form
  std::unique_ptr<FinishedChannel> channel;          // TLS form only
};

std::uint16_t Listener::port() const { return impl_->port; }
bool Listener::is_tls() const { return impl_->config != nullptr; }

common::Result<Listener> bind(net::Runtime& runtime, std::string_view address) {
  return bind(runtime, address, ACTIVE.config());
}

common::Result<Listener> bind(net::Runtime& runtime, std::string_view address,
                              std::shared_ptr<const ServerConfig> config) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos) return common::Error("could not resolve to any address");
  std::string host(address.substr(0, colon));
  const std::string port(address.substr(colon + 1));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int gai = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &found);
  if (gai != 0 || found == nullptr) return common::Error("could not resolve to any address");

  std::optional<common::Error> last;
  int bound = -1;
  for (addrinfo* ai = found; ai != nullptr && bound < 0; ai = ai->ai_next) {
    // Close-on-exec from the start: a child started on another thread never inherits it.
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = common::Error(common::Error::errno_text(errno));
      continue;
    }
    int one = 1;
    if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 ||
        ::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, kBacklog) != 0) {
      last = common::Error(common::Error::errno_text(errno));
      ::close(fd);
      continue;
    }
    bound = fd;
  }
  ::freeaddrinfo(found);
  if (bound < 0) return last ? *last : common::Error("could not resolve to any address");

  sockaddr_storage local{};
  socklen_t len = sizeof local;
  ::getsockname(bound, reinterpret_cast<sockaddr*>(&local), &len);
  std::uint16_t actual = 0;
  if (local.ss_family == AF_INET)
    actual = ntohs(reinterpret_cast<sockaddr_in&>(local).sin_port);
  else if (local.ss_family == AF_INET6)
    actual = ntohs(reinterpret_cast<sockaddr_in6&>(local).sin6_port);

  tcp::acceptor acceptor(runtime.io());
  error_code ec;
  // The family of the address actually bound (an earlier candidate may have failed).
  acceptor.assign(local.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), bound, ec);
  if (ec) {
    ::close(bound);
    return common::Error(ec.message());
  }
  return Listener(std::make_shared<Listener::Impl>(runtime.io(), std::move(acceptor), actual, std::move(config)));
}

namespace {

// The next TCP connection, or nothing once the acceptor is closed. Connection-level
// failures are skipped at once; others (out of descriptors) pause accepting for 1 s.
net::Async<std::optional<Accepted>> accept_tcp(Listener::Impl& l) {
  for (;;) {
    if (!l.acceptor.is_open()) co_return std::nullopt;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        ::accept4(l.acceptor.native_handle(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      error_code ec;
      tcp::socket socket(l.io);
      socket.assign(ss.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        continue;
      }
      // Answers leave at once: otherwise the last part of an answer waits for the client's
      // delayed acknowledgement of the part before, tens of milliseconds per answer.
      socket.set_option(tcp::no_delay(true), ec);
      co_return Accepted{std::move(socket), peer_text(ss)};
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
      error_code ec;
      co_await l.acceptor.async_wait(tcp::acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec == asio::error::operation_aborted || !l.acceptor.is_open()) co_return std::nullopt;
      continue;
    }
    if (err == ECONNREFUSED || err == ECONNRESET || err == ECONNABORTED || err == EPROTO) continue;
    if (err == EBADF || err == EINVAL || err == ENOTSOCK) co_return std::nullopt;
    asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::seconds(1));
    error_code ignored;
    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// One handshake, limited to 10 s from the accept; a connection admitted to be served then
// goes to the channel, a refused one is answered 503. A failure or the limit drops the TCP
// connection silently. The TLS state (tens of kilobytes) is made only once the client has
// sent something, so connections that stay silent cost little more than their socket.
net::Async<void> handshake(std::shared_ptr<Listener::Impl> l, std::shared_ptr<net::detail::ServeShared> shared,
                           tcp::socket socket, std::string peer, net::detail::Admission admission) {
  auto ex = co_await asio::this_coro::executor;
  // Whichever socket carries the connection now: the accepted one, then the stream's;
  // null once this task has let go of it. Shared with the closer that makes room.
  auto raw = std::make_shared<tcp::socket*>(&socket);
  const auto close_raw = [](tcp::socket* s) {
    if (s == nullptr) return;
    error_code ignored;
    s->close(ignored);
  };
  // The connection is exposed to being closed for room while this task holds it; however
  // the task ends, it no longer is (the session exposes it again under the same order).
  struct Exposure {
    net::detail::ServeShared& shared;
    std::uint64_t order;
    std::shared_ptr<tcp::socket*> raw;
    bool exposed = false;
    // Lets go of the socket; false when it was closed for room.
    bool end() {
      *raw = nullptr;
      const bool was = exposed;
      exposed = false;
      return !was || shared.settle(order);
    }
    ~Exposure() { end(); }
  } exposure{*shared, admission.order, raw};
  if (admission.connection.held() != 0) {
    exposure.exposed = true;
    shared->expose(admission.order, [ex, close_raw, weak = std::weak_ptr<tcp::socket*>(raw)] {
      asio::post(ex, [close_raw, weak] {
        if (auto r = weak.lock()) close_raw(*r);
      });
    });
  }
  net::detail::Deadline deadline(ex, [&raw, close_raw] { close_raw(*raw); });
  deadline.arm(kHandshakeLimit);
  error_code ec;
  co_await socket.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
  // Readable with nothing to read: the client left (many leaving at once must not each
  // cost the TLS state).
  if (ec || !socket.is_open() || socket.available(ec) == 0 || ec) co_return;
  SSL* ssl = SSL_new(l->config->native());
  if (ssl == nullptr) co_return;
  auto stream = std::make_unique<TlsStream>(std::move(socket), ssl);
  *raw = &stream->next_layer();
  co_await stream->async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
  deadline.disarm();
  if (ec || !stream->next_layer().is_open()) co_return;
  if (!exposure.end()) co_return;  // closed for room during the handshake
  if (admission.connection.held() == 0) {
    net::detail::start_tls_refusal(std::move(stream), std::move(admission.refusal));
    co_return;
  }
  // No limit on waiting for a free slot; a closed channel (listener gone) drops it.
  // Named first: g++ 12 mishandles braced temporaries inside a co_await expression.
  Finished finished{std::move(stream), std::move(peer), std::move(admission)};
  const error_code no_error;
  co_await l->channel->async_send(no_error, std::move(finished), asio::redirect_error(asio::use_awaitable, ec));
}

net::Async<void> tls_accept_loop(std::shared_ptr<Listener::Impl> l, std::shared_ptr<net::detail::ServeShared> shared) {
  for (;;) {
    auto next = co_await accept_tcp(*l);
    if (!next) co_return;
    net::detail::Admission admission = shared->admit_peer(next->peer);
    if (admission.connection.held() == 0 && admission.refusal.held() == 0) continue;  // closes it
    auto strand = asio::make_strand(l->io);
    asio::co_spawn(strand, handshake(l, shared, std::move(next->socket), std::move(next->peer), std::move(admission)),
                   net::detail::log_failure("TLS handshake"));
  }
}

net::Async<void> serve_on_strand(Listener listener, net::Handler handler, net::ServeOptions options,
                                 std::shared_ptr<net::GracefulStop> stop) {
  auto l = listener.impl();
  auto shared = std::make_shared<net::detail::ServeShared>(std::move(handler), options);
  auto ex = co_await asio::this_coro::executor;
  // Cancelled once a stop has closed the listener and every connection has ended. Shared,
  // because the stop's callbacks may outlive this call.
  struct StopWait {
    explicit StopWait(asio::any_io_executor ex) : timer(ex, asio::steady_timer::time_point::max()) {}
    asio::steady_timer timer;
    bool ended = false;  // touched only on `ex`
  };
  auto wait = std::make_shared<StopWait>(ex);

  if (stop) {
    net::detail::on_graceful_stop(stop, [ex, l, shared, wait] {
      asio::post(ex, [ex, l, shared, wait] {
        error_code ignored;
        l->acceptor.close(ignored);
        if (l->channel) l->channel->close();
        shared->begin_stop([ex, wait] {
          asio::post(ex, [wait] {
            wait->ended = true;
            wait->timer.cancel();
          });
        });
      });
    });
  }

  if (l->config) {
    asio::co_spawn(ex, tls_accept_loop(l, shared), net::detail::log_failure("TLS accept loop"));
    for (;;) {
      error_code ec;
      Finished f = co_await l->channel->async_receive(asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
      net::detail::start_tls_session(std::move(f.stream), std::move(f.peer), shared, std::move(f.admission));
    }
  } else {
    for (;;) {
      auto next = co_await accept_tcp(*l);
      if (!next) break;
      net::detail::Admission admission = shared->admit_peer(next->peer);
      if (admission.connection.held() != 0) {
        net::detail::start_plain_session(std::move(next->socket), std::move(next->peer), shared, std::move(admission));
      } else if (admission.refusal.held() != 0) {
        net::detail::start_plain_refusal(std::move(next->socket), std::move(admission.refusal));
      }
      // Neither: the connection closes here, unanswered.
    }
  }

  if (stop && stop->requested()) {
    while (!wait->ended) {
      error_code ignored;
      co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }
  error_code ignored;
  l->acceptor.close(ignored);
  if (l->channel) l->channel->close();
}

}  // namespace
}  // namespace net

namespace net {

Async<void> serve(net::Listener listener, Handler handler, ServeOptions options, std::shared_ptr<GracefulStop> stop) {
  auto strand = boost::asio::make_strand(listener.impl()->io);
  // Everything touching the listener runs on one strand; connections get strands of their own.
  co_await boost::asio::co_spawn(
      strand, net::serve_on_strand(std::move(listener), std::move(handler), options, std::move(stop)),
      boost::asio::use_awaitable);
}

}  // namespace net
