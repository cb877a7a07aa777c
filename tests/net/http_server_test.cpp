#include "net/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <unistd.h>
#include <atomic>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "net/blocking.h"
#include "net/http_test_support.h"
#include "net/runtime.h"
#include "net/tls.h"
#include "net/tls_listener.h"
#include "support/temp_dir.h"

namespace {

using test_support::answer_body;
using test_support::answer_status;
using test_support::connect_to;
using test_support::curl;
using test_support::raw_exchange;
using test_support::tls_exchange;

// 4 MiB of varied bytes.
std::string file_body() {
  std::string out(4 << 20, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>((i * 7919) >> 5);
  return out;
}

// Records what the handler saw and answers by path.
struct Seen {
  std::mutex mu;
  net::Request last;
  std::thread::id handler_thread;
  std::thread::id blocking_thread;
};

net::Handler make_handler(std::shared_ptr<Seen> seen) {
  return [seen](net::Request req) -> net::Async<net::Response> {
    {
      std::lock_guard lock(seen->mu);
      seen->last = req;
      seen->handler_thread = std::this_thread::get_id();
    }
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path == "/empty") {
      net::Response r;
      r.status = 204;
      co_return r;
    }
    if (req.path == "/blocking") {
      // Named first: g++ 12 destroys a capturing lambda twice when it is a temporary of
      // a co_await expression.
      auto work = [seen] {
        std::lock_guard lock(seen->mu);
        seen->blocking_thread = std::this_thread::get_id();
        return net::Response::text(200, "from the pool", "text/plain");
      };
      auto r = co_await net::on_blocking_pool(std::move(work));
      co_return r;
    }
    if (req.path == "/blocking-throws") {
      auto r = co_await net::on_blocking_pool([]() -> net::Response { throw std::runtime_error("pool boom"); });
      co_return r;
    }
    if (req.path == "/bad-status") {
      net::Response r;
      r.status = 42;
      co_return r;
    }
    if (req.path == "/size") co_return net::Response::text(200, std::to_string(req.body.size()), "text/plain");
    if (req.path == "/file") {
      // Bytes that also lie in a file (past a socket buffer's worth), as carried files do.
      auto bytes = std::make_shared<std::string>(file_body());
      const int fd = ::memfd_create("file-body", MFD_CLOEXEC);
      const bool written = fd >= 0 && ::write(fd, bytes->data(), bytes->size()) == static_cast<ssize_t>(bytes->size());
      auto owner = std::shared_ptr<const void>(bytes.get(), [bytes, fd](const void*) { ::close(fd); });
      net::Response r = net::Response::text(200, "", "application/octet-stream");
      r.shared_body = net::SharedBytes{owner, *bytes, written ? std::optional(net::FileSpan{fd, 0}) : std::nullopt};
      co_return r;
    }
    co_return net::Response::text(200, "hello " + req.method, "text/plain");
  };
}

class ServerTest : public ::testing::Test {
 protected:
  void start(net::ServeOptions options = {}, std::shared_ptr<const net::ServerConfig> config = nullptr) {
    auto listener = net::bind(runtime_, "127.0.0.1:0", std::move(config));
    ASSERT_TRUE(listener.ok()) << listener.error().to_string();
    port_ = listener->port();
    stop_ = std::make_shared<net::GracefulStop>();
    auto done = std::make_shared<std::promise<void>>();
    served_ = done->get_future();
    runtime_.spawn(
        [](net::Listener l, net::Handler h, net::ServeOptions o, std::shared_ptr<net::GracefulStop> s,
           std::shared_ptr<std::promise<void>> d) -> net::Async<void> {
          co_await net::serve(std::move(l), std::move(h), o, std::move(s));
          d->set_value();
        }(std::move(*listener), make_handler(seen_), options, stop_, done),
        "test server");
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  net::Runtime runtime_{net::Runtime::Options{.io_threads = 4}};
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<net::GracefulStop> stop_;
  std::future<void> served_;
  int port_ = 0;
};

TEST_F(ServerTest, RequestReachesTheHandlerAsOwnTypes) {
  start();
  auto a = curl({"-X", "PUT", "-H", "X-Test: one", "-H", "Content-Type: application/json", "--data-binary", "{\"a\":1}",
                 url("/some/path?x=1&y=%20")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello PUT");
  EXPECT_EQ(a.headers["content-length"], "9");
  EXPECT_TRUE(a.headers.count("date"));
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->last.method, "PUT");
  EXPECT_EQ(seen_->last.target, "/some/path?x=1&y=%20");
  EXPECT_EQ(seen_->last.path, "/some/path");
  EXPECT_EQ(seen_->last.query, "x=1&y=%20");
  EXPECT_EQ(seen_->last.headers.get("x-test"), "one");
  EXPECT_EQ(seen_->last.body, "{\"a\":1}");
  EXPECT_EQ(seen_->last.remote_addr, "127.0.0.1");
  EXPECT_FALSE(seen_->last.secure);
}

TEST_F(ServerTest, HeadAndBodilessAnswers) {
  start();
  auto head = curl({"-I", url("/x")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], "10");  // the length of "hello HEAD", left out
  EXPECT_TRUE(head.body.empty());
  auto empty = curl({url("/empty")});
  EXPECT_EQ(empty.status, 204);
  EXPECT_FALSE(empty.headers.count("content-length"));
  auto thrown = curl({url("/throw")});
  EXPECT_EQ(thrown.status, 500);
  EXPECT_EQ(thrown.body, R"({"error":"Internal server error"})");
  EXPECT_EQ(curl({url("/bad-status")}).status, 500);
}

TEST_F(ServerTest, BlockingWorkRunsOffTheIoThreads) {
  start();
  auto a = curl({url("/blocking")});
  EXPECT_EQ(a.body, "from the pool");
  {
    std::lock_guard lock(seen_->mu);
    EXPECT_NE(seen_->blocking_thread, std::thread::id());
    EXPECT_NE(seen_->blocking_thread, seen_->handler_thread);
  }
  auto failed = curl({url("/blocking-throws")});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"Internal server error"})");
}

TEST_F(ServerTest, BodiesThatLieInAFileArriveWholeAndHeadLeavesThemOut) {
  start();
  const auto whole = curl({url("/file")});
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, file_body());
  const auto head = curl({"-I", url("/file")});
  EXPECT_EQ(head.headers.at("content-length"), std::to_string(file_body().size()));
  EXPECT_TRUE(head.body.empty());
}

TEST_F(ServerTest, BodiesUpToTheCapAndBeyond) {
  start();
  test_support::TempDir dir;
  const std::string at_cap(net::kMaxBodyBytes, 'x');
  test_support::write_file(dir / "cap", at_cap);
  test_support::write_file(dir / "over", at_cap + "yyyy");
  // curl asks "Expect: 100-continue" for bodies this large; the server says continue.
  auto ok = curl({"--data-binary", "@" + (dir / "cap").string(), url("/size")});
  EXPECT_EQ(ok.body, std::to_string(net::kMaxBodyBytes));
  auto over = curl({"--data-binary", "@" + (dir / "over").string(), url("/size")});
  EXPECT_EQ(over.body, std::to_string(net::kMaxBodyBytes + 1));
  EXPECT_EQ(over.headers["connection"], "close");
  auto chunked =
      curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + (dir / "over").string(), url("/size")});
  EXPECT_EQ(chunked.body, std::to_string(net::kMaxBodyBytes + 1));
}

TEST_F(ServerTest, WithoutPeerAddress) {
  start(net::ServeOptions{.with_peer_address = false});
  curl({url("/")});
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->last.remote_addr, "");
}

TEST_F(ServerTest, GracefulStopEndsServingAndFreesThePort) {
  start();
  // An idle keep-alive connection must not hold the stop up.
  int idle = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_EQ(curl({url("/")}).status, 200);
  stop_->request();
  ASSERT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);  // closed by the server
  ::close(idle);
  auto again = net::bind(runtime_, "127.0.0.1:" + std::to_string(port_), nullptr);
  EXPECT_TRUE(again.ok()) << again.error().to_string();
}

TEST_F(ServerTest, BindErrors) {
  start();
  auto busy = net::bind(runtime_, "127.0.0.1:" + std::to_string(port_), nullptr);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().to_string(), "Address already in use");
  auto nowhere = net::bind(runtime_, "no-such-host.invalid:80", nullptr);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().to_string(), "could not resolve to any address");
}

// A chunked POST /size with `chunks` (already framed) after its head.
std::string chunked_post(const std::string& chunks) {
  return "POST /size HTTP/1.1\r\nHost: t\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + chunks;
}

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST_F(ServerTest, RequestsBeyondTheHeadLimitOrWithoutOneHostAreRefusedAndServingGoesOn) {
  start();
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string body;  // checked when not empty
  };
  const std::string a64k(65534, 'a');
  const Case cases[] = {
      {"trailer field longer than a head may be", chunked_post("0\r\nX: " + a64k + "\r\n\r\n"), 431, ""},
      {"trailer lines beyond the head limit",
       chunked_post("3\r\nabc\r\n0\r\n" + repeated("X-Pad: " + std::string(64, 'p') + "\r\n", 2000) + "\r\n"), 431, ""},
      {"chunk size line beyond the head limit", chunked_post("3;" + std::string(70000, 'e') + "\r\nabc\r\n0\r\n\r\n"),
       431, ""},
      {"head beyond the limit", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(70000, 'h') + "\r\n\r\n", 431, ""},
      {"trailer within the limit", chunked_post("3\r\nabc\r\n0\r\nX-Check: " + std::string(60000, 'c') + "\r\n\r\n"),
       200, "3"},
      {"HTTP/1.1 without Host", "GET /x HTTP/1.1\r\nConnection: close\r\n\r\n", 400, ""},
      {"HTTP/1.1 with two Host fields", "GET /x HTTP/1.1\r\nHost: a\r\nHost: b\r\nConnection: close\r\n\r\n", 400, ""},
      {"HTTP/1.0 without Host", "GET /x HTTP/1.0\r\n\r\n", 200, "hello GET"},
  };
  for (const Case& c : cases) {
    const std::string answer = raw_exchange(port_, c.request);
    EXPECT_EQ(answer_status(answer), c.status) << c.name << ": " << answer.substr(0, 200);
    if (!c.body.empty()) {
      EXPECT_EQ(answer_body(answer), c.body) << c.name;
    }
    EXPECT_EQ(answer_status(raw_exchange(port_, "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n")), 200)
        << "after " << c.name;
  }
}

// A certificate of the local authority, issued into `dir`, as a server configuration.
std::shared_ptr<const net::ServerConfig> local_tls(const test_support::TempDir& dir) {
  EXPECT_TRUE(
      net::issue_local_certificate(dir.path(), net::local_hosts(std::nullopt), std::chrono::system_clock::now()).ok());
  auto config = net::load_server_config(dir / "cert.pem", dir / "key.pem");
  EXPECT_TRUE(config.ok()) << config.error().to_string();
  return config.ok() ? *config : nullptr;
}

// How many answers `received` holds (each begins with a status line).
std::size_t answers_in(std::string_view received) {
  std::size_t n = 0;
  for (std::size_t at = received.find("HTTP/1.1 "); at != std::string_view::npos;
       at = received.find("HTTP/1.1 ", at + 1)) {
    ++n;
  }
  return n;
}

class TransferCodings : public ServerTest, public ::testing::WithParamInterface<bool> {};

// A request body framed by anything but chunked alone is refused before a byte of it is
// read, and the connection closes: read as no body, the request hidden in it would be
// served as the next one.
TEST_P(TransferCodings, AnythingButChunkedAloneIsRefusedAndItsBodyNeverServed) {
  const bool tls = GetParam();
  test_support::TempDir dir;
  start({}, tls ? local_tls(dir) : nullptr);
  const auto exchange = [&](const std::string& request) {
    return tls ? tls_exchange(port_, request) : raw_exchange(port_, request);
  };
  const std::string hidden = "GET /hidden HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
  const std::string chunks = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    std::string fields;  // the Transfer-Encoding fields
    std::string body;
    int status;
  };
  const Case cases[] = {
      {"Transfer-Encoding: chunked\r\n", chunks, 200},
      {"Transfer-Encoding: Chunked \r\n", chunks, 200},
      {"Transfer-Encoding: gzip\r\n", hidden, 400},
      {"Transfer-Encoding: xchunked\r\n", hidden, 400},
      {"Transfer-Encoding: chunked, gzip\r\n", hidden, 400},
      {"Transfer-Encoding: chunked,chunked\r\n", hidden, 400},
      {"Transfer-Encoding: gzip\r\nContent-Length: " + std::to_string(hidden.size()) + "\r\n", hidden, 400},
      {"Transfer-Encoding: gzip, chunked\r\n", chunks + hidden, 501},
      {"Transfer-Encoding: GZIP ,, chunked\r\n", chunks + hidden, 501},
      {"Transfer-Encoding: x-custom\r\nTransfer-Encoding: chunked\r\n", chunks + hidden, 501},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields);
    const std::string answer =
        exchange("POST /size HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + c.fields + "\r\n" + c.body);
    EXPECT_EQ(answer_status(answer), c.status) << answer.substr(0, 300);
    EXPECT_EQ(answers_in(answer), 1u) << answer.substr(0, 300);
    if (c.status == 200) {
      EXPECT_EQ(answer_body(answer), "3");
    } else {
      EXPECT_NE(answer.find("connection: close\r\n"), std::string::npos);
    }
    std::lock_guard lock(seen_->mu);
    EXPECT_NE(seen_->last.path, "/hidden");
  }
}

INSTANTIATE_TEST_SUITE_P(PlainAndTls, TransferCodings, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Tls" : "Plain"; });

// The server's end (in this process) of the connection whose client end is `client`; -1
// until the server has accepted it.
int server_end(int client) {
  sockaddr_in mine{}, theirs{};
  socklen_t len = sizeof mine;
  ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
  len = sizeof theirs;
  ::getpeername(client, reinterpret_cast<sockaddr*>(&theirs), &len);
  for (int attempt = 0; attempt < 200; ++attempt) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      const int fd = std::stoi(e.path().filename().string());
      sockaddr_in local{}, peer{};
      socklen_t l1 = sizeof local, l2 = sizeof peer;
      if (fd == client || ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l1) != 0 ||
          ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &l2) != 0 || local.sin_family != AF_INET) {
        continue;
      }
      if (local.sin_port == theirs.sin_port && peer.sin_port == mine.sin_port) return fd;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

// The server sets the option just after its accept returns, on its own thread: a test that
// found the accepted socket gives it a moment.
bool sends_without_delay(int fd) {
  for (int attempt = 0; attempt < 200; ++attempt) {
    int on = 0;
    socklen_t len = sizeof on;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) return false;
    if (on != 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Polls `request` until it is answered `status` (the server frees a closed connection's
// place when it notices the close).
bool answered_within(const std::function<std::string()>& request, int status, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (answer_status(request()) == status) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

constexpr std::string_view kGetClose = "GET /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";

// A connection that has been answered one request and stays open; -1 when it was not.
int served_connection(int port) {
  const int fd = connect_to(port);
  if (fd < 0) return -1;
  test_support::send_all(fd, "GET /x HTTP/1.1\r\nHost: t\r\n\r\n");
  std::string answer;
  while (answer.find("hello GET") == std::string::npos) {
    const std::string more = test_support::read_until_closed(fd, std::chrono::milliseconds(200));
    if (more.empty()) break;
    answer += more;
  }
  if (answer_status(answer) == 200) return fd;
  ::close(fd);
  return -1;
}

// Waits until the server has read everything sent on `client`.
void wait_until_read(int client) {
  const int server_side = server_end(client);
  for (int unread = 1, i = 0; unread != 0 && i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::ioctl(server_side, FIONREAD, &unread);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

TEST_F(ServerTest, ConnectionsBeyondTheLimitAreAnsweredBusyWhileOpenOnesAreServed) {
  start(net::ServeOptions{.max_connections = 2});
  // Both places are held by connections that have completed a request, which a full
  // server does not close for room.
  const int held[2] = {served_connection(port_), served_connection(port_)};
  ASSERT_GE(held[0], 0);
  ASSERT_GE(held[1], 0);
  EXPECT_TRUE(sends_without_delay(server_end(held[0])));

  testing::internal::CaptureStderr();
  for (int i = 0; i < 3; ++i) {
    const std::string busy = raw_exchange(port_, kGetClose);
    EXPECT_EQ(answer_status(busy), 503) << busy;
    EXPECT_EQ(answer_body(busy), R"({"error":"Server busy"})");
    EXPECT_NE(busy.find("connection: close\r\n"), std::string::npos);
  }
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log,
            "  connection limit reached: 2 connections are open, new ones are answered 503 "
            "(OMBRIX_MAX_CONNECTIONS sets the limit)\n");

  // The open connections go on being served; once one closes, new ones are again.
  test_support::send_all(held[0], kGetClose);
  EXPECT_EQ(answer_status(test_support::read_until_closed(held[0], std::chrono::seconds(5))), 200);
  ::close(held[0]);
  EXPECT_TRUE(answered_within([&] { return raw_exchange(port_, kGetClose); }, 200, std::chrono::seconds(5)));
  ::close(held[1]);
}

// A full server makes room for a newcomer by closing the oldest connection that has not
// completed a request (a silent one, one partway through its head); one that has, or that
// is in the middle of its body, is kept. With nothing it may close, the newcomer is busy.
TEST_F(ServerTest, AFullServerClosesTheOldestConnectionThatHasNotCompletedARequest) {
  start(net::ServeOptions{.max_connections = 4});
  const int served = served_connection(port_);
  ASSERT_GE(served, 0);
  const int body = connect_to(port_);
  test_support::send_all(body, "POST /size HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 10\r\n\r\nabc");
  wait_until_read(body);
  const int silent = connect_to(port_);
  ASSERT_GE(server_end(silent), 0);
  const int partway = connect_to(port_);
  test_support::send_all(partway, "GET /x HTTP/1.1\r\nHo");
  wait_until_read(partway);

  EXPECT_EQ(answer_status(raw_exchange(port_, kGetClose)), 200);
  EXPECT_TRUE(test_support::closed_within(silent, std::chrono::seconds(5)));
  EXPECT_FALSE(test_support::closed_within(partway, std::chrono::milliseconds(0)));
  // The newcomer's place is free again once it has ended; a newer silent one takes it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const int newer = connect_to(port_);
  ASSERT_GE(server_end(newer), 0);
  EXPECT_EQ(answer_status(raw_exchange(port_, kGetClose)), 200);
  EXPECT_TRUE(test_support::closed_within(partway, std::chrono::seconds(5)));
  EXPECT_FALSE(test_support::closed_within(newer, std::chrono::milliseconds(0)));
  ::close(newer);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  // Two more served connections fill the places with ones that may not be closed.
  const int more[2] = {served_connection(port_), served_connection(port_)};
  ASSERT_GE(more[0], 0);
  ASSERT_GE(more[1], 0);
  testing::internal::CaptureStderr();
  const std::string busy = raw_exchange(port_, kGetClose);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer_status(busy), 503) << busy;

  // The kept connections were served all along.
  test_support::send_all(body, "defghij");
  EXPECT_EQ(answer_body(test_support::read_until_closed(body, std::chrono::seconds(5))), "10");
  test_support::send_all(served, kGetClose);
  EXPECT_EQ(answer_status(test_support::read_until_closed(served, std::chrono::seconds(5))), 200);
  for (int fd : {served, body, silent, partway, more[0], more[1]}) ::close(fd);
}

TEST_F(ServerTest, OneAddressBeyondItsShareIsAnsweredBusyWhileOthersAreServed) {
  start(net::ServeOptions{.max_connections = 8, .max_connections_per_address = 2});
  const int held[2] = {test_support::connect_from("127.0.0.3", port_), test_support::connect_from("127.0.0.3", port_)};
  ASSERT_GE(server_end(held[0]), 0);
  ASSERT_GE(server_end(held[1]), 0);
  const auto exchange_from = [&](const char* source) {
    const int fd = test_support::connect_from(source, port_);
    test_support::send_all(fd, kGetClose);
    const std::string out = test_support::read_until_closed(fd, std::chrono::seconds(5));
    ::close(fd);
    return out;
  };

  testing::internal::CaptureStderr();
  const std::string busy = exchange_from("127.0.0.3");
  EXPECT_EQ(answer_status(busy), 503) << busy;
  EXPECT_EQ(answer_body(busy), R"({"error":"Server busy"})");
  EXPECT_EQ(answer_status(exchange_from("127.0.0.3")), 503);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  connection limit per address reached: 127.0.0.3 has 2 connections open, its new ones are answered "
            "503 (OMBRIX_MAX_CONNECTIONS_PER_ADDRESS sets the limit)\n");
  EXPECT_EQ(answer_status(exchange_from("127.0.0.4")), 200) << "another address has places of its own";

  // A place given back is free again for its address.
  ::close(held[0]);
  EXPECT_TRUE(answered_within([&] { return exchange_from("127.0.0.3"); }, 200, std::chrono::seconds(5)));
  ::close(held[1]);
}

TEST_F(ServerTest, ANewConnectionMustSpeakFirstSoonerThanAServedOneMayIdle) {
  start();
  const int silent = connect_to(port_);
  const int served = served_connection(port_);
  ASSERT_GE(served, 0);
  const auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(test_support::closed_within(silent, std::chrono::seconds(8)));
  const auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, std::chrono::seconds(4));
  EXPECT_FALSE(test_support::closed_within(served, std::chrono::seconds(1))) << "a served connection idles longer";
  ::close(silent);
  ::close(served);
}

TEST_F(ServerTest, BodiesBeyondTheMemoryLimitAreAnsweredBusyWhileOtherRequestsAreServed) {
  start(net::ServeOptions{.max_body_memory = 256 * 1024});
  // One body of 120,000 declared bytes, most of them sent, holds most of the budget (and
  // while its storage grew, old and new storage counted).
  const int held = connect_to(port_);
  ASSERT_GE(held, 0);
  test_support::send_all(held, "POST /size HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 120000\r\n\r\n" +
                                   std::string(100000, 'b'));
  // Until the server has read them, the bytes count for nothing (and a body read at the
  // same time might take the place first).
  const int server_side = server_end(held);
  for (int unread = 1, i = 0; unread != 0 && i < 500; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::ioctl(server_side, FIONREAD, &unread);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  const std::string second = "POST /size HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 100000\r\n\r\n" +
                             std::string(100000, 'c');
  testing::internal::CaptureStderr();
  std::string busy;
  EXPECT_TRUE(answered_within([&] { return busy = raw_exchange(port_, second); }, 503, std::chrono::seconds(5)));
  EXPECT_EQ(answer_body(busy), R"({"error":"Server busy"})");
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "  body memory limit reached: request bodies being received hold up to 262144 bytes"),
            std::string::npos);
  EXPECT_EQ(answer_status(raw_exchange(port_, kGetClose)), 200);

  // The held body, once complete, is served; then the budget is free again.
  test_support::send_all(held, std::string(20000, 'b'));
  const std::string done = test_support::read_until_closed(held, std::chrono::seconds(5));
  EXPECT_EQ(answer_body(done), "120000");
  ::close(held);
  std::string later;
  EXPECT_TRUE(answered_within([&] { return later = raw_exchange(port_, second); }, 200, std::chrono::seconds(5)));
  EXPECT_EQ(answer_body(later), "100000");
}

TEST_F(ServerTest, TlsConnectionsSendWithoutDelayAndBeyondTheLimitAreAnsweredBusy) {
  test_support::TempDir dir;
  auto config = local_tls(dir);
  ASSERT_NE(config, nullptr);
  start(net::ServeOptions{.max_connections = 1}, config);
  // A silent client holds the only place, before any TLS state exists for it; a newcomer
  // closes it for room.
  const int silent = connect_to(port_);
  ASSERT_GE(silent, 0);
  EXPECT_TRUE(sends_without_delay(server_end(silent)));
  EXPECT_EQ(answer_status(tls_exchange(port_, kGetClose)), 200);
  EXPECT_TRUE(test_support::closed_within(silent, std::chrono::seconds(5)));
  ::close(silent);

  // A client in the middle of its body keeps the place: the newcomer is answered busy. The
  // connection that was just answered may hold the place a moment longer (it is closing,
  // and may no longer be closed for room), so the sender tries until it is let in; its
  // interim answer says the server has read its whole head (bytes gone from the kernel's
  // buffer may not be decrypted and parsed yet).
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  int sending = -1;
  const std::string head =
      "POST /size HTTP/1.1\r\nHost: t\r\nConnection: close\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n";
  std::string interim;
  testing::internal::CaptureStderr();
  for (int attempt = 0; attempt < 100 && answer_status(interim) != 100; ++attempt) {
    if (ssl != nullptr) {
      SSL_free(ssl);
      ::close(sending);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    interim.clear();
    ssl = SSL_new(ctx);
    sending = connect_to(port_);
    SSL_set_fd(ssl, sending);
    if (SSL_connect(ssl) != 1) continue;
    if (SSL_write(ssl, head.data(), static_cast<int>(head.size())) != static_cast<int>(head.size())) continue;
    char buf[256];
    while (interim.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      interim.append(buf, static_cast<std::size_t>(n));
    }
  }
  testing::internal::GetCapturedStderr();
  ASSERT_EQ(answer_status(interim), 100) << interim;
  ASSERT_EQ(SSL_write(ssl, "abc", 3), 3);
  wait_until_read(sending);
  testing::internal::CaptureStderr();
  const std::string busy = tls_exchange(port_, kGetClose);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(answer_status(busy), 503) << busy;
  EXPECT_EQ(answer_body(busy), R"({"error":"Server busy"})");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(sending);
  EXPECT_TRUE(answered_within([&] { return tls_exchange(port_, kGetClose); }, 200, std::chrono::seconds(5)));
}

TEST_F(ServerTest, ExceptionsEscapingIoHandlersOrBlockingWorkEndNoThread) {
  start();
  testing::internal::CaptureStderr();
  // More failures than there are I/O threads: each thread must survive several.
  for (int i = 0; i < 12; ++i) {
    boost::asio::post(runtime_.io(), [] { throw std::runtime_error("handler boom"); });
    ASSERT_TRUE(runtime_.submit_blocking([] { throw std::runtime_error("pool boom"); }));
  }
  for (int i = 0; i < 8; ++i) EXPECT_EQ(curl({url("/blocking")}).body, "from the pool");
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("  I/O handler failed: handler boom\n"), std::string::npos) << log;
  EXPECT_NE(log.find("  blocking task failed: pool boom\n"), std::string::npos) << log;
}

TEST(Runtime, RunBlockingRunsTheWorkOnThePool) {
  ASSERT_EQ(net::Runtime::current(), nullptr);
  bool ran = false;
  net::Runtime rt;
  std::promise<bool> result;
  rt.spawn(
      [](bool* ran, std::promise<bool>* out) -> net::Async<void> {
        std::function<void()> work = [ran] { *ran = true; };
        bool ok = co_await net::run_blocking(std::move(work));
        co_await net::sleep_for(std::chrono::milliseconds(5));  // timers run on the same threads
        out->set_value(ok);
      }(&ran, &result),
      "test");
  EXPECT_TRUE(result.get_future().get());
  EXPECT_TRUE(ran);
}

}  // namespace
