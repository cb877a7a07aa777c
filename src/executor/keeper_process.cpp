#include "executor/keeper_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "executor/marked_processes.h"

namespace executor {
namespace {

// Process ids never reach this (the kernel's largest pid_max); the keeper's table of
// registered groups is one bit per id below it.
constexpr std::uint32_t kPidLimit = 1u << 22;
// The descriptor the keeper keeps its socket on; it closes every other one.
constexpr int kKeeperFd = 3;
// How long the start waits for the keeper to report that it runs.
constexpr int kHandshakeMs = 5000;

// ---- The keeper process ----------------------------------------------------------------
// It is forked from a process whose other threads may hold any lock, and may run in that
// copy when the program cannot be started afresh, so it calls only async-signal-safe
// functions (system calls): no allocation, no stdio.

void close_from(unsigned first, unsigned last) {
  if (::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < (1u << 16); ++fd) ::close(static_cast<int>(fd));
}

// Standard input and outputs on the null device, the socket on kKeeperFd without
// close-on-exec, every other descriptor closed.
bool settle_descriptors(int sock) {
  if (sock != kKeeperFd) {
    if (::dup2(sock, kKeeperFd) < 0) return false;
  } else if (::fcntl(kKeeperFd, F_SETFD, 0) != 0) {
    return false;
  }
  // Without close-on-exec: it may itself be one of the three. Above them, it is closed with
  // the rest.
  const int null = ::open("/dev/null", O_RDWR);
  if (null < 0) return false;
  for (int fd = 0; fd < 3; ++fd) {
    if (fd != null && ::dup2(null, fd) < 0) return false;
  }
  close_from(kKeeperFd + 1, ~0u);
  return true;
}

[[noreturn]] void keeper_main() {
  // A group of its own: a signal sent to the server's group (a terminal's Ctrl-C, a
  // `kill -- -<pgid>`) leaves the keeper to end the server's children.
  ::setpgid(0, 0);
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::prctl(PR_SET_NAME, kKeeperName, 0, 0, 0);

  void* table = ::mmap(nullptr, kPidLimit / 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (table == MAP_FAILED) ::_exit(1);
  auto* bits = static_cast<std::uint64_t*>(table);
  const std::int32_t me = ::getpid();
  if (::send(kKeeperFd, &me, sizeof me, MSG_NOSIGNAL) != sizeof me) ::_exit(1);

  char mark[kMaxMarkEntry + 1];
  std::size_t mark_size = 0;
  for (;;) {
    char message[kMaxMarkEntry + 1];
    const ssize_t n = ::recv(kKeeperFd, message, sizeof message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end-of-file: the server has ended
    if (n != sizeof(std::int32_t)) {
      if (static_cast<std::size_t>(n) <= kMaxMarkEntry) {
        std::memcpy(mark, message, static_cast<std::size_t>(n));
        mark_size = static_cast<std::size_t>(n);
      }
      continue;
    }
    std::int32_t group = 0;
    std::memcpy(&group, message, sizeof group);
    if (group == 0) continue;
    const std::uint32_t id = group > 0 ? static_cast<std::uint32_t>(group) : 0u - static_cast<std::uint32_t>(group);
    if (id >= kPidLimit) continue;
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    if (group > 0) {
      bits[id / 64] |= bit;
    } else {
      bits[id / 64] &= ~bit;
    }
  }
  for (std::uint32_t word = 0; word < kPidLimit / 64; ++word) {
    for (std::uint64_t w = bits[word]; w != 0; w &= w - 1) {
      const auto id = static_cast<pid_t>(word * 64 + static_cast<std::uint32_t>(__builtin_ctzll(w)));
      if (id > 1) ::kill(-id, SIGKILL);
    }
  }
  end_marked_processes(std::string_view(mark, mark_size));
  ::_exit(0);
}

// The program's start, before any other initialiser of this program runs: a process
// started as the keeper (its name, one argument, a packet socket on kKeeperFd) forks the
// keeper and ends, so that the keeper is nobody's child in the server.
__attribute__((constructor(101))) void enter_keeper(int argc, char** argv, char**) {
  if (argc != 2 || argv == nullptr || argv[0] == nullptr || std::strcmp(argv[0], kKeeperName) != 0) return;
  int type = 0;
  socklen_t size = sizeof type;
  if (::getsockopt(kKeeperFd, SOL_SOCKET, SO_TYPE, &type, &size) != 0 || type != SOCK_SEQPACKET) return;
  const pid_t keeper = ::fork();
  if (keeper != 0) ::_exit(keeper < 0 ? 1 : 0);
  keeper_main();
}

// Starts this program's file as the keeper's first process (see enter_keeper) with the
// socket `sock` on kKeeperFd, the standard descriptors on the null device, no other
// descriptor, default signal dispositions and no blocked signal, in a group of its own.
// posix_spawn shares this process's memory until the exec, so that, unlike a fork, it
// neither copies nor write-protects the pages that the other threads go on using. Answers
// the process's id, or -1.
pid_t spawn_keeper_program(int sock, char* const argv[], char* const envp[]) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    return -1;
  }
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  // The socket first: it may be one of the three that the null device replaces.
  bool ready =
      ::posix_spawn_file_actions_adddup2(&actions, sock, kKeeperFd) == 0 &&
      ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDWR, 0) == 0 &&
      ::posix_spawn_file_actions_adddup2(&actions, 0, 1) == 0 &&
      ::posix_spawn_file_actions_adddup2(&actions, 0, 2) == 0 &&
      ::posix_spawn_file_actions_addclosefrom_np(&actions, kKeeperFd + 1) == 0 &&
      ::posix_spawnattr_setsigdefault(&attr, &all) == 0 && ::posix_spawnattr_setsigmask(&attr, &none) == 0 &&
      ::posix_spawnattr_setpgroup(&attr, 0) == 0 &&
      ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP) == 0;
  pid_t pid = -1;
  if (ready && ::posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv, envp) != 0) pid = -1;
  ::posix_spawnattr_destroy(&attr);
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

}  // namespace

common::Result<common::Fd> start_keeper(std::string_view mark_entry) {
  if (mark_entry.size() > kMaxMarkEntry || mark_entry.size() == sizeof(std::int32_t)) {
    return common::Error("Failed to start the child-group keeper: the mark has an unusable length");
  }
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return common::Error::from_errno("Failed to create the child-group keeper's socket", errno);
  }
  common::Fd mine(sv[0]), theirs(sv[1]);
  // Made before the fork: the forked copies allocate nothing.
  std::string server = std::to_string(::getpid());
  char name[sizeof kKeeperName];
  std::memcpy(name, kKeeperName, sizeof kKeeperName);
  char* const argv[] = {name, server.data(), nullptr};
  char* const envp[] = {nullptr};
  pid_t middle = spawn_keeper_program(theirs.get(), argv, envp);
  if (middle < 0) {
    // The program's file cannot be started: the keeper is a copy of this process, forked
    // twice removed.
    middle = ::_Fork();
    if (middle < 0) return common::Error::from_errno("Failed to start the child-group keeper", errno);
    if (middle == 0) {
      const pid_t keeper = ::_Fork();
      if (keeper == 0) {
        if (!settle_descriptors(theirs.get())) ::_exit(1);
        keeper_main();
      }
      ::_exit(keeper < 0 ? 1 : 0);
    }
  }
  theirs.reset();
  int ws = 0;
  while (::waitpid(middle, &ws, 0) < 0 && errno == EINTR) {
  }
  pollfd p{mine.get(), POLLIN, 0};
  std::int32_t keeper = 0;
  if (::poll(&p, 1, kHandshakeMs) != 1 || ::recv(mine.get(), &keeper, sizeof keeper, 0) != sizeof keeper) {
    return common::Error("Failed to start the child-group keeper: it did not report");
  }
  if (!mark_entry.empty() && ::send(mine.get(), mark_entry.data(), mark_entry.size(), MSG_NOSIGNAL) !=
                                 static_cast<ssize_t>(mark_entry.size())) {
    return common::Error::from_errno("Failed to start the child-group keeper", errno);
  }
  return mine;
}

}  // namespace executor
