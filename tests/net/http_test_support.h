// Helpers of the tests that talk HTTP to a real server: run curl and read its answer, talk
// to it over raw TCP or TLS connections, and run the built `ombrix` executable as a server
// in a folder of its own.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/build_paths.h"

extern char** environ;

namespace test_support {

struct CommandResult {
  int status = -1;  // exit status, or -1 when it did not exit normally
  std::string out;
};

// Starts a program (no shell) with stdin from /dev/null and stdout into a pipe: the pid
// (-1 when it could not start) and the pipe's read end in `out` (-1 then).
inline pid_t spawn_with_output(const std::vector<std::string>& argv, int* out) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    *out = -1;
    return -1;
  }
  *out = fds[0];
  return pid;
}

// Runs a program (no shell) with its output captured; stdin is /dev/null.
inline CommandResult run_command(const std::vector<std::string>& argv) {
  CommandResult r;
  int fd = -1;
  const pid_t pid = spawn_with_output(argv, &fd);
  if (pid < 0) return r;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) r.out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  r.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
  return r;
}

// One HTTP answer as curl received it.
struct HttpAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;                     // lower-case names; the last value of each
  std::vector<std::string> header_names;                          // as sent, in order
  std::vector<std::pair<std::string, std::string>> header_lines;  // lower-case name, value; in order
  std::string body;
  int curl_status = 0;
};

// curl with the given extra arguments and URL; "-i" style head and body are parsed.
inline HttpAnswer curl(std::vector<std::string> args) {
  std::vector<std::string> argv = {"curl", "-s", "-S", "-i", "--path-as-is", "--noproxy", "*", "--max-time", "20"};
  argv.insert(argv.end(), args.begin(), args.end());
  CommandResult r = run_command(argv);
  HttpAnswer a;
  a.curl_status = r.status;
  std::string rest = r.out;
  // Skip interim answers (100 Continue) to the final head.
  for (;;) {
    const auto end = rest.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    std::string head = rest.substr(0, end);
    rest = rest.substr(end + 4);
    if (head.size() < 12) return a;
    a.status = std::stoi(head.substr(9, 3));
    if (a.status >= 200) {
      a.headers.clear();
      a.header_names.clear();
      a.header_lines.clear();
      std::size_t pos = head.find("\r\n");
      while (pos != std::string::npos) {
        const std::size_t next = head.find("\r\n", pos + 2);
        std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        const auto colon = line.find(':');
        if (colon != std::string::npos) {
          std::string name = line.substr(0, colon);
          std::string value = line.substr(colon + 1);
          while (!value.empty() && value.front() == ' ') value.erase(0, 1);
          a.header_names.push_back(name);
          for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
          a.headers[name] = value;
          a.header_lines.emplace_back(name, value);
        }
        pos = next;
      }
      a.body = rest;
      return a;
    }
  }
}

// A TCP connection to 127.0.0.1:`port`, or -1.
inline int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A TCP connection from `source` (another loopback address, say) to 127.0.0.1:`port`, or -1.
inline int connect_from(const char* source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `bytes` until done or the peer is gone; answers how many were sent.
inline std::size_t send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

// What the peer sends until it closes the connection or `limit` has passed.
// A route pattern with every capture filled: "x1" for "{name}", "a/b.txt" for "{*name}".
inline std::string filled(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      const auto end = pattern.find('}', i);
      out += pattern[i + 1] == '*' ? "a/b.txt" : "x1";
      i = end;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

inline std::string read_until_closed(int fd, std::chrono::milliseconds limit) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[65536];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// True once the peer has closed the connection (read gives end of stream or an error).
inline bool closed_within(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// The status on an answer's first line; 0 when there is none.
inline int answer_status(std::string_view answer) {
  if (answer.size() < 12 || !answer.starts_with("HTTP/1.")) return 0;
  return std::atoi(std::string(answer.substr(9, 3)).c_str());
}

// The body of an answer (what follows its head).
inline std::string answer_body(std::string_view answer) {
  const auto end = answer.find("\r\n\r\n");
  return end == std::string_view::npos ? std::string() : std::string(answer.substr(end + 4));
}

// Sends `request` on a new connection and answers all that comes back before the server
// closes it (or `limit` passes).
inline std::string raw_exchange(int port, std::string_view request,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, request);
  std::string out = read_until_closed(fd, limit);
  ::close(fd);
  return out;
}

// The same over TLS, without verifying the server (these tests check serving, not trust).
inline std::string tls_exchange(int port, std::string_view request,
                                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  const int ms = static_cast<int>(limit.count());
  timeval tv{ms / 1000, (ms % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "localhost");
  std::string out;
  if (SSL_connect(ssl) == 1 &&
      SSL_write(ssl, request.data(), static_cast<int>(request.size())) == static_cast<int>(request.size())) {
    char buf[16384];
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

// A memory figure of a process in KiB from /proc/PID/status ("VmRSS": resident now,
// "VmHWM": the most it was resident), 0 when unknown.
inline std::size_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  const std::string wanted = std::string(field) + ":";
  std::string key;
  while (status >> key) {
    if (key == wanted) {
      std::size_t kib = 0;
      status >> kib;
      return kib;
    }
  }
  return 0;
}

// The built executable serving in `dir` (`ombrix --serve --port 0` plus `extra`), with the
// environment changes given; the port comes from its start-up line. Stopped when dropped.
class ServerProcess {
 public:
  // `serve` are the arguments before `extra`; the default serves on a port of the
  // system's choosing. `through` is a command line that the executable is started by (its
  // program an absolute path, such as setpriv's), and `binary` the executable.
  ServerProcess(const std::filesystem::path& dir, std::vector<std::string> extra,
                std::vector<std::string> env_changes = {}, std::vector<std::string> serve = {"--serve", "--port", "0"},
                std::vector<std::string> through = {}, std::string binary = test_support::kOmbrixBinary) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    std::vector<std::string> argv = std::move(through);
    argv.push_back(std::move(binary));
    argv.insert(argv.end(), serve.begin(), serve.end());
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string kv = *e;
      if (kv.starts_with("OMBRIX_") || kv.starts_with("TRV_")) continue;
      env.push_back(kv);
    }
    // A change replaces the variable of the same name (getenv reads the first one).
    for (const auto& change : env_changes) {
      const std::string name = change.substr(0, change.find('=') + 1);
      std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(name); });
      env.push_back(change);
    }
    std::vector<char*> args, envp;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    const std::string cwd = dir.string();
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    int rc = posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    if (rc != 0) {
      ::close(fds[0]);
      throw std::runtime_error("cannot start " + argv.front());
    }
    out_fd_ = fds[0];
    // Read start-up lines until the one that names the port (or the output ends).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
      char buf[4096];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) break;
      startup_.append(buf, static_cast<std::size_t>(n));
      // Dashboards name "localhost"; the setup wizard names the address it listens on.
      for (const std::string_view host : {"://localhost:", "://127.0.0.1:"}) {
        const auto at = startup_.find(host);
        if (port_ == 0 && at != std::string::npos && startup_.find('\n', at) != std::string::npos) {
          port_ = std::stoi(startup_.substr(at + host.size()));
        }
      }
    }
  }
  ~ServerProcess() {
    stop();
    if (out_fd_ >= 0) ::close(out_fd_);
  }
  // Sends SIGTERM and answers the wait status (-1 when already stopped).
  int stop() {
    if (pid_ <= 0) return -1;
    ::kill(pid_, SIGTERM);
    int ws = 0;
    ::waitpid(pid_, &ws, 0);
    pid_ = -1;
    return ws;
  }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  // Reads more start-up output until it holds `text` or 20 s have passed; true when found.
  bool wait_for(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (startup_.find(text) == std::string::npos) {
      // A server that goes quiet must not hold the test past the deadline.
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd ready{out_fd_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(out_fd_, buf, sizeof buf);
      if (n <= 0) return false;
      startup_.append(buf, static_cast<std::size_t>(n));
    }
    return startup_.find(text) != std::string::npos;
  }
  const std::string& startup() const { return startup_; }
  std::string url(const std::string& path, const std::string& scheme = "http",
                  const std::string& host = "127.0.0.1") const {
    return scheme + "://" + host + ":" + std::to_string(port_) + path;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
  int port_ = 0;
  std::string startup_;
};

}  // namespace test_support
