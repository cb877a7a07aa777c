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
#include <boost/beast/http/status.hpp>

#include <sys/sendfile.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <exception>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "common/ascii.h"
#include "common/console.h"
#include "net/deadline.h"
#include "net/http_date.h"
#include "net/http_session.h"
#include "net/json_body.h"

namespace net::detail {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using boost::system::error_code;

// A new connection's wait for its first bytes is short: silent connections must not hold
// their places for long. One that has served requests may stay idle for kHeadLimit.
inline constexpr auto kFirstByteLimit = std::chrono::seconds(5);
inline constexpr auto kHeadLimit = std::chrono::seconds(30);
inline constexpr auto kBodyLimit = std::chrono::seconds(300);
inline constexpr auto kWriteLimit = std::chrono::seconds(300);
inline constexpr auto kCloseLimit = std::chrono::seconds(2);
// Bytes read from the peer at once while waiting for the next request.
inline constexpr std::size_t kIdleReadBytes = 4096;
// Bytes of a request body the parser writes at once.
inline constexpr std::size_t kBodyChunkBytes = 16384;

// Implemented in http_server.cpp (no HTTP library there): pure conversions.
// The status line and header fields; HEAD answers carry the length of the body they
// leave out, 1xx, 204 and 304 answers no length at all.
std::string response_head(const Response& res, unsigned version, bool close, std::string_view reason,
                          std::string_view date);
Response internal_error_response();
Response busy_response();
std::string now_http_date();
void split_target(Request& req);
// The refusal a request's Transfer-Encoding fields call for: 0 for none (no such field, or
// chunked alone), 400 when the last coding is not chunked or chunked comes twice (where
// the body ends is unknown), 501 for chunked over another coding (not decoded here).
std::uint16_t transfer_coding_refusal(const Headers& headers);

inline bool is_connection_loss(const error_code& ec) {
  return ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::operation_aborted ||
         ec == asio::error::broken_pipe || ec == asio::error::bad_descriptor || ec == http::error::end_of_stream ||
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
  // body, a flood of trailer lines) so that closing does not reset the connection before
  // it has read the answer. A client may send its whole request before it reads, so the
  // drain is bounded by time alone: it ends when the client closes or after kCloseLimit.
  error_code ec;
  s.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
  deadline.arm(kCloseLimit);
  std::array<char, 16384> sink;
  while (!ec) {
    co_await s.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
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

// Bodies at least this large that also lie in a file leave a plain connection by
// sendfile(2): the kernel takes them from the file without a copy through the process.
inline constexpr std::size_t kSendFileFrom = 16 * 1024;

// Writes `head`, then `size` bytes of `span`'s file from its offset, on a plain socket.
// The head waits (MSG_MORE) to leave in the segments of the body.
inline Async<bool> write_head_and_file(asio::ip::tcp::socket& socket, std::string_view head, FileSpan span,
                                       std::size_t size) {
  error_code ec;
  while (!head.empty()) {
    const std::size_t n = co_await socket.async_send(asio::buffer(head.data(), head.size()), MSG_MORE,
                                                     asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return false;
    head.remove_prefix(n);
  }
  socket.native_non_blocking(true, ec);
  if (ec) co_return false;
  off_t offset = static_cast<off_t>(span.offset);
  while (size > 0) {
    const ssize_t n = ::sendfile(socket.native_handle(), span.fd, &offset, size);
    if (n > 0) {
      size -= static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      co_await socket.async_wait(asio::ip::tcp::socket::wait_write, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return false;
    } else {
      co_return false;  // the file is shorter than said, or the connection failed
    }
  }
  co_return true;
}

template <class Stream>
Async<bool> write_response(Stream& stream, const Response& given, unsigned version, bool head_request, bool close) {
  // A status that cannot be written on the status line is a handler fault.
  const bool writable = given.status >= 100 && given.status <= 999;
  const Response fallback = writable ? Response{} : internal_error_response();
  const Response& res = writable ? given : fallback;
  const auto status = http::int_to_status(res.status);
  const std::string reason = status == http::status::unknown ? std::string() : to_string(http::obsolete_reason(status));
  const std::string head = response_head(res, version, close, reason, now_http_date());
  std::string_view body = res.body_bytes();
  const bool no_body = head_request || res.omit_body || res.status < 200 || res.status == 204 || res.status == 304;
  if (no_body) body = {};
  if constexpr (std::is_same_v<Stream, asio::ip::tcp::socket>) {
    if (!body.empty() && body.size() >= kSendFileFrom && res.shared_body && res.shared_body->in_file) {
      co_return co_await write_head_and_file(stream, head, *res.shared_body->in_file, body.size());
    }
  }
  error_code ec;
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head), asio::buffer(body.data(), body.size())};
  co_await asio::async_write(stream, buffers, asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

// What a graceful stop needs of a connection: a connection waiting for its next request
// closes at once; a busy one closes after its current answer (it checks `stopping`).
struct IdleState {
  bool idle = false;                        // waiting for the next request
  asio::ip::tcp::socket* socket = nullptr;  // null before the task starts and once it ended
  bool closed_for_room = false;             // chosen to make room before the task started
};

// How a connection goes on after a request: with the next one, with a graceful close, or
// not at all (the peer is gone or was cut off; nothing more is owed to it).
enum class Next { serve, close, lost };

inline Response bare_status(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

// Makes room in `body` for its next piece (up to kBodyChunkBytes, never more than a
// declared length still lacks), holding its whole capacity in `held`, and answers the
// piece's size; 0 when the body memory budget has no room left (the body is then
// unchanged). Capacity doubles, but never beyond the declared length or what the body cap
// can use; while it grows, the old and the new storage both count.
inline std::size_t reserve_body(std::string& body, Budget::Lease& held, std::optional<std::uint64_t> declared) {
  std::size_t piece = kBodyChunkBytes;
  if (declared && *declared > body.size()) piece = std::min<std::uint64_t>(piece, *declared - body.size());
  const std::size_t needed = body.size() + piece;
  if (needed > body.capacity()) {
    std::size_t room = std::max(needed, body.capacity() * 2);
    if (declared && *declared >= needed) room = std::min<std::size_t>(room, *declared);
    room = std::min(room, kMaxBodyBytes + kBodyChunkBytes);
    // Growing copies the body: old and new storage exist at once for a moment.
    if (!held.resize(body.capacity() + room)) return 0;
    body.reserve(room);
    held.resize(room);
  }
  return piece;
}

// One connection's requests, one after the other. Every member runs on the connection's
// strand.
template <class Stream>
class Session {
 public:
  Session(Stream& stream, std::string peer, bool secure, ServeShared& shared, IdleState& idle, Deadline& deadline,
          std::uint64_t order)
      : stream_(stream),
        peer_(std::move(peer)),
        secure_(secure),
        shared_(shared),
        idle_(idle),
        deadline_(deadline),
        order_(order) {}

  const std::string& peer() const { return peer_; }
  // True while bytes of an answer may already be on the wire (another answer would corrupt it).
  bool answering() const { return answering_; }

  // Reads one request, has it handled and writes the answer.
  Async<Next> serve_one() {
    error_code ec;
    deadline_.arm(served_ ? kHeadLimit : kFirstByteLimit);
    if (buffer_.size() == 0) {
      // Waiting for the first bytes of the next request (read through the stream, so
      // that data a TLS layer already holds counts too) is the idle state; an idle
      // connection keeps no more than a small buffer.
      if (buffer_.capacity() > kIdleReadBytes) buffer_.shrink_to_fit();
      idle_.idle = true;
      const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(kIdleReadBytes),
                                                             asio::redirect_error(asio::use_awaitable, ec));
      buffer_.commit(n);
      idle_.idle = false;
      if (ec || shared_.stopping()) co_return Next::lost;  // idle: nothing is owed
    }
    if (!served_) deadline_.arm(kHeadLimit);  // the rest of the first head

    http::request_parser<http::buffer_body> parser;
    parser.header_limit(kHeaderBytes);
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    ec = co_await parse(parser, Until::head);
    if (ec) {
      if (is_connection_loss(ec)) co_return Next::lost;
      co_return co_await answer(bare_status(ec == http::error::header_limit ? 431 : 400), 11, false, true);
    }

    // A whole head: the connection is no longer one a full server may close for room.
    if (!settle()) co_return Next::lost;
    const auto& hdr = parser.get();
    Request req;
    req.method = to_string(hdr.method_string());
    req.target = to_string(hdr.target());
    split_target(req);
    for (const auto& field : hdr) {
      req.headers.add(to_string(field.name_string()), to_string(field.value()));
    }
    if (shared_.options.with_peer_address) req.remote_addr = peer_;
    req.secure = secure_;
    const unsigned version = hdr.version();
    const bool head_request = hdr.method() == http::verb::head;
    bool close = !hdr.keep_alive();
    // HTTP/1.1 names the host in exactly one field; which host is meant is otherwise unclear.
    if (version >= 11 && hdr.count(http::field::host) != 1) {
      co_return co_await answer(bare_status(400), version, head_request, true);
    }
    // A body framed by another transfer coding than chunked alone is not read: where it
    // ends is unknown (or its coding is not one this server decodes), and read as no body
    // its bytes would be taken for the next request.
    if (const std::uint16_t refused = transfer_coding_refusal(req.headers); refused != 0) {
      co_return co_await answer(bare_status(refused), version, head_request, true);
    }

    if (!parser.is_done()) {
      deadline_.arm(kBodyLimit);
      if (auto expect = req.headers.get("expect");
          expect && common::iequals(*expect, "100-continue") && version >= 11) {
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        co_await asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                   asio::redirect_error(asio::use_awaitable, ec));
      }
      std::optional<std::uint64_t> declared;
      if (const auto length = parser.content_length()) declared = *length;
      std::string body;
      Budget::Lease held = shared_.body_memory.lease();
      bool busy = false;
      while (!ec && !parser.is_done()) {
        // The parser writes the body straight into its string.
        const std::size_t piece = reserve_body(body, held, declared);
        if (piece == 0) {
          busy = true;
          break;
        }
        const std::size_t had = body.size();
        body.resize(had + piece);
        parser.get().body().data = body.data() + had;
        parser.get().body().size = piece;
        ec = co_await parse(parser, Until::message);
        body.resize(had + piece - parser.get().body().size);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) break;
        if (body.size() > kMaxBodyBytes) {
          // The rest is never read; the answer ends the connection.
          body.resize(kMaxBodyBytes + 1);
          close = true;
          break;
        }
      }
      if (busy) {
        shared_.note_body_memory_limit();
        co_return co_await answer(busy_response(), version, head_request, true);
      }
      if (ec) {
        if (is_connection_loss(ec)) co_return Next::lost;
        // A chunk size line or trailer larger than a head may be.
        if (ec == http::error::header_limit) co_return co_await answer(bare_status(431), version, head_request, true);
        co_return co_await answer(body_buffer_failure(ec.message()), version, head_request, true);
      }
      req.body = std::move(body);
    }
    deadline_.disarm();

    const std::string method = req.method;
    const std::string path = req.path;
    Response res;
    try {
      res = co_await shared_.handler(std::move(req));
    } catch (...) {
      common::err_line("  " + method + " " + path + " failed: " + common::exception_text(std::current_exception()));
      res = internal_error_response();
    }
    if (shared_.stopping()) close = true;
    co_return co_await answer(res, version, head_request, close);
  }

  // Writes `res`; after it the connection closes when `close` says so.
  Async<Next> answer(const Response& res, unsigned version, bool head_request, bool close) {
    if (!settle()) co_return Next::lost;  // being closed for room: nothing is owed
    answering_ = true;
    deadline_.arm(kWriteLimit);
    const bool written = co_await write_response(stream_, res, version, head_request, close);
    deadline_.disarm();
    answering_ = false;
    served_ = true;
    if (!written) co_return Next::lost;
    co_return close ? Next::close : Next::serve;
  }

 private:
  enum class Until { head, message };

  // Feeds `parser` from the buffer, reading from the peer whenever it needs more, until it
  // has the head or the whole message; answers the first error (need_buffer when a buffer
  // body is full). The buffer never holds more than kHeaderBytes: a unit the parser must
  // see whole (the head, a chunk size line, the trailer) that does not fit fails with
  // header_limit. The parser's own exceptions reach the caller.
  template <class Parser>
  Async<error_code> parse(Parser& parser, Until until) {
    for (;;) {
      if (until == Until::head ? parser.is_header_done() : parser.is_done()) co_return error_code{};
      error_code ec;
      if (buffer_.size() != 0) {
        const std::size_t used = parser.put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
          ec = {};
        } else if (ec) {
          co_return ec;
        } else if (used != 0) {
          continue;
        }
      }
      if (buffer_.size() >= kHeaderBytes) co_return http::error::header_limit;
      const std::size_t n = co_await stream_.async_read_some(buffer_.prepare(kHeaderBytes - buffer_.size()),
                                                             asio::redirect_error(asio::use_awaitable, ec));
      buffer_.commit(n);
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return http::error::end_of_stream;
        ec = {};
        parser.put_eof(ec);
        if (ec) co_return ec;
      } else if (ec) {
        co_return ec;
      }
    }
  }

  Stream& stream_;
  const std::string peer_;
  const bool secure_;
  ServeShared& shared_;
  IdleState& idle_;
  Deadline& deadline_;
  boost::beast::flat_buffer buffer_;  // read but not yet parsed; at most kHeaderBytes
  bool answering_ = false;
  bool served_ = false;  // an answer was written: the idle limit is kHeadLimit
  const std::uint64_t order_;
  bool settled_ = false;  // no longer exposed to being closed for room

  // Ends the connection's exposure (once); false when it was closed for room instead.
  bool settle() {
    if (settled_) return true;
    settled_ = true;
    return shared_.settle(order_);
  }
};

template <class Stream>
Async<void> run_session(std::unique_ptr<Stream> owned, std::string peer, bool secure,
                        std::shared_ptr<ServeShared> shared, std::shared_ptr<IdleState> idle, std::uint64_t id,
                        [[maybe_unused]] Admission admission) {
  Stream& stream = *owned;
  asio::ip::tcp::socket& socket = lowest(stream);
  // However the task ends (an exception included), the serve call stops counting it.
  struct Unregister {
    ServeShared* shared;
    IdleState* idle;
    std::uint64_t id;
    std::uint64_t order;
    ~Unregister() {
      idle->socket = nullptr;
      shared->settle(order);
      shared->remove(id);
    }
  } unregister{shared.get(), idle.get(), id, admission.order};
  auto ex = co_await asio::this_coro::executor;
  if (idle->closed_for_room) co_return;
  idle->socket = &socket;

  Deadline deadline(ex, [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  Session<Stream> session(stream, std::move(peer), secure, *shared, *idle, deadline, admission.order);

  Next next = Next::serve;
  while (next == Next::serve) {
    if (shared->stopping()) {
      next = Next::close;
      break;
    }
    std::optional<std::string> failure;
    try {
      next = co_await session.serve_one();
    } catch (...) {
      failure = common::exception_text(std::current_exception());
    }
    if (failure) {
      // Whatever failed while serving this request, the connection ends and the server
      // goes on; a request still waiting for its answer is told of the failure.
      common::err_line("  connection from " + session.peer() + " failed: " + *failure);
      next = Next::lost;
      if (!session.answering() && socket.is_open()) {
        next = co_await session.answer(internal_error_response(), 11, false, true);
      }
    }
  }

  if (next == Next::close && socket.is_open()) co_await finish_stream(stream, deadline);
  deadline.disarm();
  if (socket.is_open()) {
    error_code ignored;
    socket.close(ignored);
  }
}

// Answers 503 at once and closes, all within a few seconds.
template <class Stream>
Async<void> run_refusal(std::unique_ptr<Stream> owned, [[maybe_unused]] Budget::Lease refusal) {
  Stream& stream = *owned;
  asio::ip::tcp::socket& socket = lowest(stream);
  auto ex = co_await asio::this_coro::executor;
  Deadline deadline(ex, [&socket] {
    error_code ignored;
    socket.close(ignored);
  });
  deadline.arm(kCloseLimit);
  const bool written = co_await write_response(stream, busy_response(), 11, false, true);
  if (written && socket.is_open()) co_await finish_stream(stream, deadline);
  deadline.disarm();
  if (socket.is_open()) {
    error_code ignored;
    socket.close(ignored);
  }
}

template <class Stream>
void start_session(std::unique_ptr<Stream> stream, std::string peer, bool secure, std::shared_ptr<ServeShared> shared,
                   Admission admission) {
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
  // Until its first request's head is whole, a full server may close it for room.
  shared->expose(admission.order, [strand, weak = std::weak_ptr<IdleState>(idle)] {
    asio::post(strand, [weak] {
      auto s = weak.lock();
      if (!s) return;
      if (s->socket == nullptr) {
        s->closed_for_room = true;
        return;
      }
      error_code ignored;
      s->socket->close(ignored);
    });
  });
  asio::co_spawn(strand,
                 run_session(std::move(stream), std::move(peer), secure, std::move(shared), std::move(idle), id,
                             std::move(admission)),
                 log_failure("connection"));
}

template <class Stream>
void start_refusal(std::unique_ptr<Stream> stream, Budget::Lease refusal) {
  auto strand = asio::make_strand(lowest(*stream).get_executor());
  asio::co_spawn(strand, run_refusal(std::move(stream), std::move(refusal)), log_failure("refusal"));
}

}  // namespace net::detail
