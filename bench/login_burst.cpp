// Password sign-ins must not stall the rest of the dashboard: 64 concurrent logins (each
// a scrypt verification) against the built server while one client keeps asking a small
// JSON GET; reports the GET's latency percentiles during the burst. Every login comes from
// its own forwarded address and names its own account, so no login limit answers early.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/password.h"
#include "config/runner_config_file.h"
#include "config/settings.h"

// posix_spawn takes the child's environment as an argument; passing this one lets the server
// inherit the benchmark's own.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// One request on its own connection; the answer as read until the server closes.
std::string exchange(int port, const std::string& request) {
  // A failed connection yields an empty answer, which the GET loop below then counts as a failure
  // because it lacks the 200 status line.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    (void)!::write(fd, request.data(), request.size());
    char buf[4096];
    // The loop ends only when the peer closes or the read fails, so every request sent through
    // here must carry "Connection: close"; a kept-alive connection would leave it blocked.
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return answer;
}

// Runs the server as a child process for the lifetime of the object. The constructor blocks until
// the child prints its address or its stdout ends, and a port of 0 afterwards means it never
// became reachable. The destructor asks the child to terminate and reaps it.
class Server {
 public:
  explicit Server(const fs::path& dir) {
    // The server binary is looked up beside the running benchmark, so the current directory does
    // not matter.
    const std::string binary = (fs::read_symlink("/proc/self/exe").parent_path() / "ombrix").string();
    int fds[2];
    (void)!::pipe2(fds, O_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Both pipe ends are close-on-exec; the duplicate on descriptor 1 is not, so the child keeps
    // just its stdout.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const std::string cwd = dir.string();
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    std::vector<std::string> argv = {binary, "--serve", "--port", "0"};
    std::vector<char*> args;
    // The pointers refer into the strings of argv, which must stay alive and unchanged until the
    // spawn call returns.
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    std::string out;
    char buf[1024];
    // With the parent's write end already closed, a child that exits early gives end of file here
    // instead of a hang.
    while (port_ == 0) {
      const ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      const auto at = out.find("://localhost:");
      if (at != std::string::npos && out.find('\n', at) != std::string::npos) port_ = std::stoi(out.substr(at + 13));
    }
    // Held open until destruction, because a server writing to a pipe without a reader would get
    // SIGPIPE or a write error.
    out_fd_ = fds[0];
  }
  ~Server() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_fd_);
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int out_fd_ = -1;
};

void BM_JsonGetDuringLoginBurst(benchmark::State& st) {
  char tmpl[] = "/tmp/ombrix-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  config::RunnerConfig cfg;
  config::User u;
  u.username = "ann";
  u.password = common::hash_password("pw");
  u.role = "superAdmin";
  cfg.users = {u};
  (void)config::settings().save_runner_config(root, cfg);
  Server server(root);
  if (server.port() == 0) {
    st.SkipWithError("server did not start");
    return;
  }
  const std::string get = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  std::vector<double> latencies_ms;
  std::uint64_t round = 0, logins = 0;
  for (auto _ : st) {
    // Set to the full 64 before any thread starts; counting up from zero could let the GET loop
    // below see 0 and end at once.
    std::atomic<int> running{64};
    std::vector<std::thread> burst;
    for (int i = 0; i < 64; ++i) {
      burst.emplace_back([&, i] {
        // In round 2, thread 5 signs in as "u2-5" from 10.2.5.1.
        const std::string body =
            R"({"username":"u)" + std::to_string(round) + "-" + std::to_string(i) + R"(","password":"x"})";
        const std::string forwarded = "10." + std::to_string(round % 250) + "." + std::to_string(i) + ".1";
        exchange(server.port(),
                 "POST /api/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                 "Content-Type: application/json\r\nX-Forwarded-For: " +
                     forwarded + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
        --running;
      });
    }
    // GETs run back to back on this thread, each timed from opening the connection to its close.
    // The last one may outlast the final login.
    while (running.load() > 0) {
      const auto t0 = Clock::now();
      const std::string answer = exchange(server.port(), get);
      latencies_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!answer.starts_with("HTTP/1.1 200")) st.SkipWithError("GET failed");
    }
    // The threads read round by reference, so all must be joined before it is incremented.
    for (auto& t : burst) t.join();
    ++round;
    logins += 64;
  }
  std::sort(latencies_ms.begin(), latencies_ms.end());
  // Picks a sample by truncated index and relies on the sort above: with 150 samples, 0.50 gives
  // index 74 and 0.99 gives index 147.
  const auto at = [&](double q) {
    return latencies_ms.empty()
               ? 0.0
               : latencies_ms[static_cast<std::size_t>(q * static_cast<double>(latencies_ms.size() - 1))];
  };
  st.counters["get_p50_ms"] = at(0.50);
  st.counters["get_p99_ms"] = at(0.99);
  st.counters["gets"] = static_cast<double>(latencies_ms.size());
  st.counters["logins"] = static_cast<double>(logins);
  fs::remove_all(root);
}
// Five bursts make 320 logins, and the percentiles pool the GETs of all five. Wall time is used
// because the work happens in other threads and in the server process.
BENCHMARK(BM_JsonGetDuringLoginBurst)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
