// The HTTP/1.1 connection task, written once for both stream kinds. Included only by
// http_session_plain.cpp and http_session_tls.cpp, the only files that parse HTTP.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include <array>
#include <chrono>
#include <exception>
#include <limits>
#include <string>

#include "common/console.h"
#include "web/deadline.h"
#include "web/http_date.h"
#include "web/http_session.h"

namespace web::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

inline constexpr auto kHeadLimit = std::chrono::seconds(30);
inline constexpr auto kBodyLimit = std::chrono::seconds(300);
inline constexpr auto kWriteLimit = std::chrono::seconds(300);
inline constexpr auto kCloseLimit = std::chrono::seconds(2);
inline constexpr std::size_t kHeaderBytes = 64 * 1024;

// Implemented in http_server.cpp (no HTTP library there): pure conversions.
// The status line and header fields; HEAD answers carry the length of the body they
// leave out, 1xx, 204 and 304 answers no length at all.
std::string response_head(const Response& res, unsigned version, bool close,
                          std::string_view reason, std::string_view date);
Response internal_error_response();
std::string now_http_date();
void split_target(Request& req);

inline bool is_connection_loss(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == asio::error::operation_aborted || ec == asio::error::broken_pipe ||
         ec == asio::error::bad_descriptor || ec == http::error::end_of_stream ||
         ec == http::error::partial_message || ec.category() == asio::error::get_ssl_category() ||
         ec == asio::ssl::error::stream_truncated;
}

template <class View>
std::string to_string(const View& v) {
  return std::string(v.data(), v.size());
}

inline asio::ip::tcp::socket& lowest(asio::ip::tcp::socket& s) { return s; }
inline asio::ip::tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

template <class Stream>
Async<void> finish_stream(Stream& stream, Deadline& deadline);

template <>
inline Async<void> finish_stream(asio::ip::tcp::socket& s, Deadline& deadline) {
  // Lingering close: stop sending, then drain what the client still sends (an unread
  // body) so that closing does not reset the connection before it has read the answer.
  error_code ec;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  deadline.arm(kCloseLimit);
  std::array<char, 4096> sink;
  std::size_t drained = 0;
  while (!ec && drained < 1024 * 1024) {
    drained += co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
  }
  deadline.disarm();
  s.close(ec);
}

template <>
inline Async<void> finish_stream(TlsStream& s, Deadline& deadline) {
  error_code ec;
  deadline.arm(kCloseLimit);
  co_await s.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
  deadline.disarm();
  s.next_layer().close(ec);
}

template <class Stream>
Async<bool> write_response(Stream& stream, const Response& given, unsigned version,
                           bool head_request, bool close) {
  // A status that cannot be written on the status line is a handler fault.
  const bool writable = given.status >= 100 && given.status <= 999;
  const Response fallback = writable ? Response{} : internal_error_response();
  const Response& res = writable ? given : fallback;
  const auto status = http::int_to_status(res.status);
  const std::string reason =
      status == http::status::unknown ? std::string() : to_string(http::obsolete_reason(status));
  const std::string head =
      response_head(res, version, close, reason, now_http_date());
  std::string_view body = res.body_bytes();
  const bool no_body = head_request || res.omit_body || res.status < 200 || res.status == 204 ||
                       res.status == 304;
  if (no_body) body = {};
  error_code ec;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
  co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// What a graceful stop needs of a connection: a connection waiting for its next request
// closes at once; a busy one closes after its current answer (it checks `stopping`).
struct IdleState {
  bool idle = false;                        // waiting for the next request
  asio::ip::tcp::socket* socket = nullptr;  // null once the connection ended
};

template <class Stream>
Async<void> run_session(std::unique_ptr<Stream> owned, std::string peer, bool secure,
                        std::shared_ptr<ServeShared> shared, std::shared_ptr<IdleState> idle,
                        std::uint64_t id) {
  Stream& stream = *owned;
  asio::ip::tcp::socket& socket = lowest(stream);
  // However the task ends (an exception included), the serve call stops counting it.
  struct Unregister {
    ServeShared* shared;
    IdleState* idle;
    std::uint64_t id;
    ~Unregister() {
      idle->socket = nullptr;
      shared->remove(id);
    }
  } unregister{shared.get(), idle.get(), id};
  auto ex = co_await asio::this_coro::executor;
  idle->socket = &socket;

  Deadline deadline(ex, [&socket] {
    error_code ignored;
    socket.close(ignored);
  });

  boost::beast::flat_buffer buffer;
  bool orderly = true;  // end with a graceful close (false: the connection is already gone)
  for (;;) {
    if (shared->stopping()) break;
    error_code ec;
    deadline.arm(kHeadLimit);
    if (buffer.size() == 0) {
      // Waiting for the first bytes of the next request (read through the stream, so
      // that data a TLS layer already holds counts too) is the idle state.
      idle->idle = true;
      const std::size_t n = co_await stream.async_read_some(
          buffer.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
      buffer.commit(n);
      idle->idle = false;
      if (ec || shared->stopping()) {
        orderly = false;  // idle: nothing is owed to the client
        break;
      }
    }

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderBytes);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    co_await http::async_read_header(stream, buffer, parser,
                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) {
      if (is_connection_loss(ec)) {
        orderly = false;
        break;
      }
      Response bad;
      bad.status = ec == http::error::header_limit ? 431 : 400;
      deadline.arm(kWriteLimit);
      co_await write_response(stream, bad, 11, false, true);
      break;
    }

    const auto& hdr = parser.get();
    Request req;
    req.method = to_string(hdr.method_string());
    req.target = to_string(hdr.target());
    split_target(req);
    for (const auto& field : hdr) {
      req.headers.add(to_string(field.name_string()), to_string(field.value()));
    }
    if (shared->options.with_peer_address) req.remote_addr = peer;
    req.secure = secure;
    const unsigned version = hdr.version();
    const bool head_request = hdr.method() == http::verb::head;
    bool close = !hdr.keep_alive();

    if (!parser.is_done()) {
      deadline.arm(kBodyLimit);
      if (auto expect = req.headers.get("expect");
          expect && ascii::iequals(*expect, "100-continue") && version >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      std::string body;
      std::array<char, 16384> chunk;
      while (!ec && !parser.is_done()) {
        parser.get().body().data = chunk.data();
        parser.get().body().size = chunk.size();
        co_await http::async_read(stream, buffer, parser,
                                  asio::redirect_error(asio::use_awaitable, ec));
        if (ec == http::error::need_buffer) ec = {};
        if (ec) break;
        body.append(chunk.data(), chunk.size() - parser.get().body().size);
        if (body.size() > kMaxBodyBytes) {
          // The rest is never read; the answer ends the connection.
          body.resize(kMaxBodyBytes + 1);
          close = true;
          break;
        }
      }
      if (ec) {
        if (is_connection_loss(ec)) {
          orderly = false;
          break;
        }
        Response bad = Response::text(400, "Failed to buffer the request body: " + ec.message(),
                                      "text/plain; charset=utf-8");
        deadline.arm(kWriteLimit);
        co_await write_response(stream, bad, version, head_request, true);
        break;
      }
      req.body = std::move(body);
    }
    deadline.disarm();

    const std::string method = req.method;
    const std::string path = req.path;
    Response res;
    try {
      res = co_await shared->handler(std::move(req));
    } catch (const std::exception& e) {
      console::err_line("  " + method + " " + path + " failed: " + e.what());
      res = internal_error_response();
    } catch (...) {
      console::err_line("  " + method + " " + path + " failed: unknown exception");
      res = internal_error_response();
    }
    if (shared->stopping()) close = true;
    deadline.arm(kWriteLimit);
    const bool written = co_await write_response(stream, res, version, head_request, close);
    deadline.disarm();
    if (!written) {
      orderly = false;
      break;
    }
    if (close) break;
  }

  if (orderly && socket.is_open()) co_await finish_stream(stream, deadline);
  deadline.disarm();
  if (socket.is_open()) {
    error_code ignored;
    socket.close(ignored);
  }
}

template <class Stream>
void start_session(std::unique_ptr<Stream> stream, std::string peer, bool secure,
                   std::shared_ptr<ServeShared> shared) {
  auto strand = asio::make_strand(lowest(*stream).get_executor());
  // Registered before the task starts, so a stop that begins now already counts it.
  auto idle = std::make_shared<IdleState>();
  const std::uint64_t id = shared->add([strand, weak = std::weak_ptr<IdleState>(idle)] {
    asio::post(strand, [weak] {
      if (auto s = weak.lock(); s && s->idle && s->socket != nullptr) {
        error_code ignored;
        s->socket->cancel(ignored);
      }
    });
  });
  asio::co_spawn(strand,
                 run_session(std::move(stream), std::move(peer), secure, std::move(shared),
                             std::move(idle), id),
                 [](std::exception_ptr e) {
                   if (!e) return;
                   try {
                     std::rethrow_exception(e);
                   } catch (const std::exception& ex) {
                     console::err_line(std::string("  connection failed: ") + ex.what());
                   } catch (...) {
                   }
                 });
}

}  // namespace web::detail
