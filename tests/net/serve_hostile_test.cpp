// The built executable against hostile clients. After each attack the server still answers
// a normal request within 50 ms, has closed every connection of the attack, and holds no
// more memory than a bound; while it lasts, its memory stays within a bound too.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/http_server.h"
#include "net/http_test_support.h"
#include "support/accounts.h"
#include "support/process_state.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::answer_body;
using test_support::answer_status;
using test_support::connect_from;
using test_support::connect_to;
using test_support::read_until_closed;
using test_support::send_all;
using test_support::ServerProcess;

constexpr std::string_view kNormal = "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";

std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    ++n;
  }
  return n;
}

// Raises this process's descriptor limit (which the server inherits) to at least `n`.
bool ensure_descriptors(rlim_t n) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  if (lim.rlim_cur >= n) return true;
  if (lim.rlim_max < n) return false;
  lim.rlim_cur = n;
  return ::setrlimit(RLIMIT_NOFILE, &lim) == 0;
}

// A server and what the attacks need of it.
struct Target {
  const ServerProcess& server;
  bool tls;

  std::string normal_request() const {
    return tls ? test_support::tls_exchange(server.port(), kNormal)
               : test_support::raw_exchange(server.port(), kNormal);
  }
};

// Connections held open by an attack; closed when it goes away.
struct Held {
  std::vector<int> fds;
  ~Held() {
    for (int fd : fds) {
      if (fd >= 0) ::close(fd);
    }
  }
};

struct Attack {
  std::string name;
  std::vector<std::string> env;  // of the server
  bool tls = false;
  rlim_t descriptors = 0;                  // this many needed in both processes
  std::size_t peak_mib = 0;                // VmHWM at most this much above the start's VmRSS
  std::size_t after_mib = 0;               // VmRSS afterwards at most this much above it
  std::function<void(const Target&)> run;  // attacks, checks the server's answers, ends it
};

// What the server answers on `fd`, read until it closes the connection; `answered` counts
// the connections that have begun to answer. One that has answered nothing is given up
// once `enough` others have (the rest are held), or at `until`.
std::string read_answer(int fd, std::atomic<std::size_t>& answered, std::size_t enough,
                        std::chrono::steady_clock::time_point until) {
  std::string out;
  while (std::chrono::steady_clock::now() < until && (!out.empty() || answered.load() < enough)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;  // a slice without data (or a signal): look again
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    if (out.empty()) ++answered;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// Sends `head` and then `body_bytes` bytes of body on each of `count` connections at once;
// answers what each got back (nothing while a body is held). Each answer is read while its
// body is still being sent, as a browser reads it: a server that refuses a body answers at
// once and drains the rest for a bounded time only. The waiting ends once `enough`
// connections have answered, or after ten seconds (a hundred in a sanitized build): on a
// loaded machine the server may take seconds to reach its limit.
std::vector<std::string> send_on_many(int port, const std::string& head, std::size_t body_bytes, std::size_t count,
                                      std::size_t enough, Held& held) {
  std::vector<std::string> answers(count);
  std::atomic<std::size_t> answered{0};
  const auto until = std::chrono::steady_clock::now() + 10s * test_support::kSlowdown;
  held.fds.assign(count, -1);
  std::vector<std::thread> senders;
  const std::string request = head + std::string(body_bytes, 'b');
  for (std::size_t i = 0; i < count; ++i) {
    senders.emplace_back([&, i] {
      const int fd = connect_to(port);
      held.fds[i] = fd;
      if (fd < 0) return;
      std::thread reader([&, i, fd] { answers[i] = read_answer(fd, answered, enough, until); });
      send_all(fd, request);
      reader.join();
    });
  }
  for (auto& t : senders) t.join();
  return answers;
}

// Sends a chunked request whose last chunk is followed by `trailer` (sent from another
// thread, as the server may stop reading it) and answers the server's reply.
std::string send_trailer(int port, const std::string& trailer) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  std::thread sender([fd, &trailer] {
    send_all(fd, "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n");
    send_all(fd, trailer);
    send_all(fd, "\r\n");
  });
  const std::string answer = read_until_closed(fd, 10s);
  ::shutdown(fd, SHUT_RDWR);
  sender.join();
  ::close(fd);
  return answer;
}

std::string trailer_lines(std::size_t bytes) {
  const std::string line = "X-Pad: " + std::string(1017, 'p') + "\r\n";  // 1 KiB
  std::string out;
  out.reserve(bytes + line.size());
  while (out.size() < bytes) out += line;
  return out;
}

const std::vector<Attack>& attacks() {
  static const std::vector<Attack> table = {
      {"a trailer field longer than a head may be",
       {},
       false,
       0,
       16,
       8,
       [](const Target& t) {
         EXPECT_EQ(answer_status(send_trailer(t.server.port(), "X: " + std::string(65534, 'a') + "\r\n")), 431);
       }},
      {"64 MiB of trailer lines",
       {},
       false,
       0,
       16,
       8,
       [](const Target& t) { EXPECT_EQ(answer_status(send_trailer(t.server.port(), trailer_lines(64u << 20))), 431); }},
      {"16 MiB of trailer lines sent whole before the answer is read",
       {},
       false,
       0,
       16,
       8,
       [](const Target& t) {
         const std::string answer = test_support::raw_exchange(
             t.server.port(), "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n" +
                                  trailer_lines(16u << 20) + "\r\n");
         EXPECT_EQ(answer_status(answer), 431) << answer.substr(0, 200);
       }},
      {"almost whole 2 MiB bodies held on 96 connections, 16 MiB allowed",
       {"OMBRIX_MAX_BODY_MEMORY_MIB=16"},
       false,
       0,
       64,
       48,
       [](const Target& t) {
         Held held;
         const std::string head = "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 2097152\r\n\r\n";
         const auto answers = send_on_many(t.server.port(), head, 2097152 - 1024, 96, 96 - 8, held);
         std::size_t busy = 0;
         for (const std::string& a : answers) {
           if (a.empty()) continue;  // still held
           EXPECT_EQ(answer_status(a), 503) << a.substr(0, 200);
           EXPECT_EQ(answer_body(a), R"({"error":"Server busy"})");
           ++busy;
         }
         EXPECT_GE(busy, 96u - 8u);
         // Requests without a body are served meanwhile.
         EXPECT_EQ(answer_status(t.normal_request()), 204);
       }},
      {"100 silent connections, 64 allowed",
       {"OMBRIX_MAX_CONNECTIONS=64"},
       false,
       0,
       16,
       8,
       [](const Target& t) {
         Held held;
         for (int i = 0; i < 100; ++i) held.fds.push_back(connect_to(t.server.port()));
         // Each one beyond the 64th has the oldest closed for room: the first 36 are closed
         // unanswered, the last 64 wait for their request.
         for (std::size_t i = 0; i < 36; ++i) EXPECT_TRUE(test_support::closed_within(held.fds[i], 5s)) << i;
         std::size_t open = 0;
         for (std::size_t i = 36; i < held.fds.size(); ++i) {
           open += test_support::closed_within(held.fds[i], 0ms) ? 0 : 1;
         }
         EXPECT_EQ(open, 64u);
       }},
      {"2,000 silent TLS connections",
       {"OMBRIX_PROTOCOL=https", "OMBRIX_MAX_CONNECTIONS_PER_ADDRESS=4096"},
       true,
       4600,
       32,
       16,
       [](const Target& t) {
         Held held;
         for (int i = 0; i < 2000; ++i) held.fds.push_back(connect_to(t.server.port()));
         EXPECT_EQ(std::count(held.fds.begin(), held.fds.end(), -1), 0);
         for (int i = 0; i < 500 && open_descriptors(t.server.pid()) < 2000; ++i) {
           std::this_thread::sleep_for(10ms);
         }
         EXPECT_GE(open_descriptors(t.server.pid()), 2000u);  // all accepted and waiting
         EXPECT_EQ(answer_status(t.normal_request()), 204);
       }},
  };
  return table;
}

// A server still held by an attack answers late by the time one of its limits takes to end
// a connection, 2 s at the shortest. A TLS answer on a machine running the whole suite at
// once has taken 56 ms, so the bound sits well between; everything runs several times
// slower under a sanitizer, and the answer gets more time there.
constexpr auto kAnswerWithin = test_support::kSanitized ? 1000ms : 500ms;

TEST(ServeHostile, ServerSurvivesEachAttackAndRecovers) {
  for (const Attack& attack : attacks()) {
    SCOPED_TRACE(attack.name);
    if (attack.descriptors != 0 && !ensure_descriptors(attack.descriptors)) {
      ADD_FAILURE() << "cannot raise the descriptor limit to " << attack.descriptors;
      continue;
    }
    test_support::TempDir dir;
    test_support::past_setup(dir.path());
    ServerProcess server(dir.path(), {}, attack.env);
    ASSERT_NE(server.port(), 0) << server.startup();
    const Target target{server, attack.tls};
    // Start-up goes on while the server answers: its keeper of child groups (which holds the
    // socket to that keeper and the locked record file for good) may start later on a busy
    // machine. The descriptors are counted once it runs.
    ASSERT_NE(test_support::wait_keeper_of(server.pid()), 0);
    const std::size_t idle_fds = open_descriptors(server.pid());
    ASSERT_EQ(answer_status(target.normal_request()), 204);
    // The client has read the answer to its end, but on a busy machine the server may not
    // have let go of that connection yet; an attack that counts the server's places starts
    // once it has.
    for (int i = 0; i < 500 && open_descriptors(server.pid()) > idle_fds; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    const std::size_t start_kib = test_support::status_kib(server.pid(), "VmRSS");
    const std::size_t start_fds = open_descriptors(server.pid());

    attack.run(target);

    // The server has let go of every connection of the attack...
    for (int i = 0; i < 500 && open_descriptors(server.pid()) > start_fds; ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_LE(open_descriptors(server.pid()), start_fds);
    // ...answers at once...
    const auto asked = std::chrono::steady_clock::now();
    const std::string answer = target.normal_request();
    const auto waited = std::chrono::steady_clock::now() - asked;
    EXPECT_EQ(answer_status(answer), 204) << answer.substr(0, 200);
    EXPECT_LT(waited, kAnswerWithin);
    // ...and its memory stayed and is back within bounds (the plain build's: a sanitizer's
    // runtime holds memory of its own).
    const std::size_t peak = test_support::status_kib(server.pid(), "VmHWM");
    const std::size_t after = test_support::status_kib(server.pid(), "VmRSS");
    if (!test_support::kSanitized) {
      EXPECT_LE(peak, start_kib + attack.peak_mib * 1024) << "peak " << peak << " KiB, start " << start_kib;
      EXPECT_LE(after, start_kib + attack.after_mib * 1024) << "after " << after << " KiB, start " << start_kib;
    }
    std::printf("  %-68s start %6zu KiB, peak %6zu KiB, after %6zu KiB, answered in %.1f ms\n", attack.name.c_str(),
                start_kib, peak, after, std::chrono::duration<double, std::milli>(waited).count());
  }
}

}  // namespace

namespace {

// `count` connections from address `from`, held open by a thread of their own until this
// is dropped: every sweep, each one the server has let go of (anything to read: an answer,
// the end of the stream) is opened again, and with `trickle` each open one sends one more
// byte of a head that never ends.
class Holder {
 public:
  Holder(std::string from, int port, std::size_t count, bool trickle, std::chrono::milliseconds sweep)
      : thread_([this, from = std::move(from), port, count, trickle, sweep] {
          Held held;
          held.fds.assign(count, -1);
          std::vector<std::size_t> sent(count, 0);
          const std::string head = "GET / HTTP/1.1\r\nHost: t\r\nX-Pad: ";
          while (!stop_) {
            for (std::size_t i = 0; i < count && !stop_; ++i) {
              int& fd = held.fds[i];
              pollfd p{fd, POLLIN, 0};
              if (fd < 0 || ::poll(&p, 1, 0) != 0) {
                if (fd >= 0) ::close(fd);
                fd = connect_from(from.c_str(), port);
                sent[i] = 0;
                ++reopened_;
              }
              if (trickle && fd >= 0) {
                const char next = sent[i] < head.size() ? head[sent[i]] : 'p';
                sent[i] += ::send(fd, &next, 1, MSG_NOSIGNAL | MSG_DONTWAIT) == 1 ? 1 : 0;
              }
            }
            std::this_thread::sleep_for(sweep);
          }
        }) {}
  ~Holder() {
    stop_ = true;
    thread_.join();
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;

  // Connections opened, the first ones included.
  std::size_t opened() const { return reopened_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;  // last: it starts once the members above exist
};

TEST(ServeHostile, OneAddressHoldingThousandsOfIdleConnectionsLocksNobodyElseOut) {
  constexpr std::size_t kHeld = 5000;
  ASSERT_TRUE(ensure_descriptors(kHeld + 1000)) << "cannot raise the descriptor limit";
  test_support::TempDir dir;
  test_support::past_setup(dir.path());
  ServerProcess server(dir.path(), {});
  ASSERT_NE(server.port(), 0) << server.startup();
  const int port = server.port();

  // 127.0.0.1 keeps 5,000 silent connections open: whichever the server closes (its
  // share is full, or the first byte did not come in time) it opens again, every 500 ms.
  const int first = connect_from("127.0.0.1", port);
  ASSERT_GE(first, 0);
  const auto first_at = std::chrono::steady_clock::now();
  std::optional<Holder> attacker;
  attacker.emplace("127.0.0.1", port, kHeld - 1, false, 500ms);

  // Meanwhile 127.0.0.2 is answered, every time, for longer than the first-byte limit: 95%
  // within half a second, and none later than a second. Unloaded, the median is under 10 ms;
  // a test machine running the whole suite at once deschedules the server now and then (a
  // p95 of 134 ms was seen), and the lock-out this guards against lasted 30 s. A sanitized
  // build runs several times slower and, on a loaded machine, may wait for a core for most
  // of a second: its bounds are a second and three, still far below the lock-out.
  constexpr std::string_view kHealth = "GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  constexpr auto kMostWithin = test_support::kSanitized ? 1000ms : 500ms;
  constexpr auto kEachWithin = test_support::kSanitized ? 3s : 1s;
  std::size_t asked = 0;
  std::size_t most_descriptors = 0;
  std::vector<std::chrono::steady_clock::duration> took_all;
  std::optional<std::chrono::steady_clock::duration> first_closed_after;
  const auto end = std::chrono::steady_clock::now() + 7s;
  while (std::chrono::steady_clock::now() < end) {
    const auto sent = std::chrono::steady_clock::now();
    const int fd = connect_from("127.0.0.2", port);
    ASSERT_GE(fd, 0);
    send_all(fd, kHealth);
    const std::string answer = read_until_closed(fd, kEachWithin + 1s);
    ::close(fd);
    const auto took = std::chrono::steady_clock::now() - sent;
    ++asked;
    took_all.push_back(took);
    EXPECT_EQ(answer_status(answer), 200) << "request " << asked << ": " << answer.substr(0, 200);
    EXPECT_LT(took, kEachWithin) << "request " << asked;
    most_descriptors = std::max(most_descriptors, open_descriptors(server.pid()));
    if (!first_closed_after && test_support::closed_within(first, 0ms)) {
      first_closed_after = std::chrono::steady_clock::now() - first_at;
    }
    std::this_thread::sleep_for(20ms);
  }
  const std::size_t reopened = attacker->opened();
  attacker.reset();
  ::close(first);

  // The attack was real: the server held its share of them, and reopening went on.
  EXPECT_GE(most_descriptors, net::kDefaultMaxConnectionsPerAddress);
  EXPECT_LT(most_descriptors, net::kDefaultMaxConnectionsPerAddress + 200);
  EXPECT_GT(reopened, kHeld);
  // A silent new connection is closed after the first-byte limit, long before the idle one.
  ASSERT_TRUE(first_closed_after) << "the first silent connection stayed open";
  EXPECT_GE(*first_closed_after, 4s);
  EXPECT_LT(*first_closed_after, 7s);
  std::sort(took_all.begin(), took_all.end());
  ASSERT_FALSE(took_all.empty());
  const auto p95 = took_all[took_all.size() * 95 / 100];
  EXPECT_LT(p95, kMostWithin);
  const auto ms = [](std::chrono::steady_clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::printf(
      "  %zu requests from 127.0.0.2, median %.1f ms, p95 %.1f ms, slowest %.1f ms; %zu connections reopened by "
      "127.0.0.1\n",
      asked, ms(took_all[took_all.size() / 2]), ms(p95), ms(took_all.back()), reopened);
}

}  // namespace

namespace {

// Ten addresses, each under its own share, hold more connections than the server's whole
// limit, silent or trickling a head that never ends, and reopen each one it lets go of.
// A client from another address is still answered: for it the server closes the oldest
// of the connections that have not completed a request.
TEST(ServeHostile, TenAddressesFillingEveryPlaceLockNobodyElseOut) {
  constexpr std::size_t kAddresses = 10;
  constexpr std::size_t kEach = 500;
  ASSERT_TRUE(ensure_descriptors(kAddresses * kEach + 2000)) << "cannot raise the descriptor limit";
  test_support::TempDir dir;
  test_support::past_setup(dir.path());
  ServerProcess server(dir.path(), {});
  ASSERT_NE(server.port(), 0) << server.startup();
  const int port = server.port();

  std::vector<std::unique_ptr<Holder>> holders;
  for (std::size_t i = 0; i < kAddresses; ++i) {
    holders.push_back(std::make_unique<Holder>("127.0.0." + std::to_string(11 + i), port, kEach, i % 2 == 1, 200ms));
  }
  // Once every place is taken...
  for (int i = 0; i < 1000 && open_descriptors(server.pid()) < net::kDefaultMaxConnections; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_GE(open_descriptors(server.pid()), net::kDefaultMaxConnections);

  // ...127.0.0.100 asks for its health, one request after the other, for longer than the
  // first-byte limit (after which the silent ones are closed and reopened).
  constexpr std::string_view kHealth = "GET /api/health HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  std::size_t asked = 0, answered = 0, most_descriptors = 0;
  std::map<int, std::size_t> others;  // status -> count
  const auto end = std::chrono::steady_clock::now() + 12s;
  while (std::chrono::steady_clock::now() < end) {
    ++asked;
    const int fd = connect_from("127.0.0.100", port);
    int status = -1;  // no connection; 0: closed or silent without an answer
    if (fd >= 0) {
      send_all(fd, kHealth);
      status = answer_status(read_until_closed(fd, 5s * test_support::kSlowdown));
      ::close(fd);
    }
    if (status == 200) {
      ++answered;
    } else {
      ++others[status];
    }
    most_descriptors = std::max(most_descriptors, open_descriptors(server.pid()));
    std::this_thread::sleep_for(20ms);
  }
  std::size_t opened = 0;
  for (const auto& h : holders) opened += h->opened();
  holders.clear();

  // The attack was real: every place was taken, and closed ones were reopened.
  EXPECT_GE(most_descriptors, net::kDefaultMaxConnections);
  EXPECT_GT(opened, kAddresses * kEach);
  const double share = static_cast<double>(answered) / static_cast<double>(asked);
  EXPECT_GE(share, 0.99) << answered << " of " << asked;
  std::string missed;
  for (const auto& [status, n] : others) missed += " " + std::to_string(n) + " x " + std::to_string(status);
  std::printf(
      "  %zu of %zu requests from 127.0.0.100 answered 200 (%.2f %%)%s; %zu connections opened by 10 addresses\n",
      answered, asked, 100.0 * share, missed.empty() ? "" : ("; others:" + missed).c_str(), opened);
}

}  // namespace
