/*
 * Runs the HTTP server on a loopback port and drives it with curl, so requests, answers and
 * shutdown are checked through real sockets. The fixture's start() binds, then spawns the serving
 * coroutine; the handler notes each request in a shared record and picks its answer by path. Tests
 * compare curl's result with that record. start() must come first, as it sets the port, the stop
 * handle and the future. The last test uses the runtime without a server.
 */
#include "web/http_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "support/temp_dir.h"
#include "web/blocking.h"
#include "web/http_test_support.h"
#include "web/runtime.h"
#include "web/tls_listener.h"

namespace {

using test_support::curl;

// Records what the handler saw and answers by path.
struct Seen {
  // Guards the fields below: runtime and pool threads write them while the test thread reads.
  std::mutex mu;
  web::Request last;
  std::thread::id handler_thread;
  std::thread::id blocking_thread;
};

// Captures live in the closure, not in the coroutine's frame, so the handler must outlive every
// answer still being produced.
web::Handler make_handler(std::shared_ptr<Seen> seen) {
  return [seen](web::Request req) -> web::Async<web::Response> {
    {
      // The scope frees the mutex before any co_await: the coroutine may resume on another thread,
      // and the /blocking work takes the same mutex.
      std::lock_guard lock(seen->mu);
      seen->last = req;
      seen->handler_thread = std::this_thread::get_id();
    }
    if (req.path == "/throw") throw std::runtime_error("boom");
    if (req.path == "/empty") {
      web::Response r;
      r.status = 204;
      co_return r;
    }
    if (req.path == "/blocking") {
      auto work = [seen] {
        std::lock_guard lock(seen->mu);
        seen->blocking_thread = std::this_thread::get_id();
        return web::Response::text(200, "from the pool", "text/plain");
      };
      auto r = co_await web::on_blocking_pool(std::move(work));
      co_return r;
    }
    if (req.path == "/blocking-throws") {
      // Throws on a pool thread; the exception has to travel back through the co_await to give the
      // same 500 as /throw.
      auto work = []() -> web::Response { throw std::runtime_error("pool boom"); };
      auto r = co_await web::on_blocking_pool(std::move(work));
      co_return r;
    }
    if (req.path == "/bad-status") {
      web::Response r;
      // 42 is below 100, the lowest HTTP status, and the client must see 500 instead.
      r.status = 42;
      co_return r;
    }
    // Answers with the byte count, so uploads at the cap are checked without echoing them.
    if (req.path == "/size") co_return web::Response::text(200, std::to_string(req.body.size()), "text/plain");
    co_return web::Response::text(200, "hello " + req.method, "text/plain");
  };
}

class ServerTest : public ::testing::Test {
 protected:
  void start(web::ServeOptions options = {}) {
    // Port 0 lets the system pick a free port; it is read back before the listener is moved away.
    auto listener = tls::bind(runtime_, "127.0.0.1:0", nullptr);
    ASSERT_TRUE(listener.ok()) << listener.error().to_string();
    port_ = listener->port();
    stop_ = std::make_shared<web::GracefulStop>();
    auto done = std::make_shared<std::promise<void>>();
    served_ = done->get_future();
    // The lambda captures nothing: its parameters are kept in the coroutine's frame, whereas
    // captures would die with this temporary closure.
    runtime_.spawn(
        [](tls::Listener l, web::Handler h, web::ServeOptions o, std::shared_ptr<web::GracefulStop> s,
           std::shared_ptr<std::promise<void>> d) -> web::Async<void> {
          co_await web::serve(std::move(l), std::move(h), o, std::move(s));
          // Runs once serve() has returned, so a ready served_ means that serving has ended.
          d->set_value();
        }(std::move(*listener), make_handler(seen_), options, stop_, done),
        "test server");
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  // Declared first, hence destroyed last, after the other members.
  web::Runtime runtime_{web::Runtime::Options{.io_threads = 4}};
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();
  std::shared_ptr<web::GracefulStop> stop_;
  std::future<void> served_;
  int port_ = 0;
};

TEST_F(ServerTest, RequestReachesTheHandlerAsOwnTypes) {
  start();
  auto a = curl({"-X", "PUT", "-H", "X-Test: one", "-H", "Content-Type: application/json",
                 "--data-binary", "{\"a\":1}", url("/some/path?x=1&y=%20")});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "hello PUT");
  EXPECT_EQ(a.headers["content-length"], "9");
  EXPECT_TRUE(a.headers.count("date"));
  std::lock_guard lock(seen_->mu);
  EXPECT_EQ(seen_->last.method, "PUT");
  // The target stays as sent; path and query are its parts around the '?', with %20 left
  // undecoded.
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
  // The exception's own text, "boom", does not reach the client.
  EXPECT_EQ(thrown.body, R"({"error":"Internal server error"})");
  EXPECT_EQ(curl({url("/bad-status")}).status, 500);
}

TEST_F(ServerTest, BlockingWorkRunsOffTheIoThreads) {
  start();
  auto a = curl({url("/blocking")});
  EXPECT_EQ(a.body, "from the pool");
  {
    std::lock_guard lock(seen_->mu);
    // A default id means the work never stored one; without this check the next comparison could
    // pass with no work run.
    EXPECT_NE(seen_->blocking_thread, std::thread::id());
    EXPECT_NE(seen_->blocking_thread, seen_->handler_thread);
  }
  auto failed = curl({url("/blocking-throws")});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, R"({"error":"Internal server error"})");
}

TEST_F(ServerTest, BodiesUpToTheCapAndBeyond) {
  start();
  test_support::TempDir dir;
  const std::string at_cap(web::kMaxBodyBytes, 'x');
  test_support::write_file(dir / "cap", at_cap);
  // Four bytes over, yet the handler is expected to count only cap + 1: enough to notice the
  // excess without holding the whole body.
  test_support::write_file(dir / "over", at_cap + "yyyy");
  // curl asks "Expect: 100-continue" for bodies this large; the server says continue.
  auto ok = curl({"--data-binary", "@" + (dir / "cap").string(), url("/size")});
  EXPECT_EQ(ok.body, std::to_string(web::kMaxBodyBytes));
  auto over = curl({"--data-binary", "@" + (dir / "over").string(), url("/size")});
  EXPECT_EQ(over.body, std::to_string(web::kMaxBodyBytes + 1));
  EXPECT_EQ(over.headers["connection"], "close");
  // A chunked request announces no length up front, so the excess shows only while reading.
  auto chunked = curl({"-H", "Transfer-Encoding: chunked", "--data-binary", "@" + (dir / "over").string(),
                       url("/size")});
  EXPECT_EQ(chunked.body, std::to_string(web::kMaxBodyBytes + 1));
}

TEST_F(ServerTest, WithoutPeerAddress) {
  start(web::ServeOptions{.with_peer_address = false});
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
  // The time limit turns a hang into a failure, and ASSERT leaves before the recv below could
  // block.
  ASSERT_EQ(served_.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  char c;
  EXPECT_EQ(::recv(idle, &c, 1, 0), 0);  // closed by the server
  ::close(idle);
  // Binding the same port again shows that the listening socket is gone.
  auto again = tls::bind(runtime_, "127.0.0.1:" + std::to_string(port_), nullptr);
  EXPECT_TRUE(again.ok()) << again.error().to_string();
}

TEST_F(ServerTest, BindErrors) {
  start();
  auto busy = tls::bind(runtime_, "127.0.0.1:" + std::to_string(port_), nullptr);
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().to_string(), "Address already in use");
  // The .invalid domain is reserved and never resolves.
  auto nowhere = tls::bind(runtime_, "no-such-host.invalid:80", nullptr);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().to_string(), "could not resolve to any address");
}

TEST(Runtime, RunBlockingRunsTheWorkOnThePool) {
  ASSERT_EQ(web::Runtime::current(), nullptr);
  bool ran = false;
  web::Runtime rt;
  std::promise<bool> result;
  rt.spawn(
      [](bool* ran, std::promise<bool>* out) -> web::Async<void> {
        std::function<void()> work = [ran] { *ran = true; };
        bool ok = co_await web::run_blocking(std::move(work));
        co_await web::sleep_for(std::chrono::milliseconds(5));  // timers run on the same threads
        out->set_value(ok);
      }(&ran, &result),
      "test");
  // Waits for set_value, which follows the awaited work, so ran and result outlive their use
  // through raw pointers.
  EXPECT_TRUE(result.get_future().get());
  EXPECT_TRUE(ran);
}

}  // namespace
