// A TCP port that was free a moment ago, for a server a test starts on a port it must
// know in advance (the port is released again before the server binds it).
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace test_support {

// A socket listening on a port of the system's choosing (on `address`) that nobody
// accepts from, for as long as the object lives: the port is taken, and a connection that
// came in shows as readable.
class ListeningPort {
 public:
  explicit ListeningPort(in_addr_t address = INADDR_LOOPBACK) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(address);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~ListeningPort() { ::close(fd_); }
  ListeningPort(const ListeningPort&) = delete;
  ListeningPort& operator=(const ListeningPort&) = delete;
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Whether a listening socket could be bound to the loopback port now.
inline bool port_bindable(std::uint16_t port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(s);
  return ok;
}

// Tests run as many processes at once, and their servers and fakes take ports of the
// system's choosing (the ephemeral range, from 32768 up). A port handed out here comes from
// below that range, so no server bound to port 0 can take it before its test's server binds
// it, and it is claimed for the life of this process by a lock on a file named after it,
// so no other test process is handed it meanwhile.
inline std::uint16_t free_port() {
  static std::mutex mu;
  static std::vector<int> claims;  // held until the process ends
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const std::lock_guard lock(mu);
  const std::string dir = "/tmp/ombrix-test-ports";
  ::mkdir(dir.c_str(), 01777);
  for (int attempt = 0; attempt < 4000; ++attempt) {
    const auto port = static_cast<std::uint16_t>(20000 + pick() % 12000);
    const int fd = ::open((dir + "/" + std::to_string(port)).c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || !port_bindable(port)) {
      ::close(fd);
      continue;
    }
    claims.push_back(fd);
    return port;
  }
  // Every try taken: a port of the system's choosing, as free as it was a moment ago.
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(s);
  return ntohs(addr.sin_port);
}

}  // namespace test_support
