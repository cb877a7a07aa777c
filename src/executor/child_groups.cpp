#include "executor/child_groups.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include "common/console.h"
#include "common/fd.h"
#include "common/file_io.h"

namespace executor {
namespace {

namespace fs = std::filesystem;

// Process ids never reach this (the kernel's largest pid_max); the keeper's table of
// registered groups is one bit per id below it.
constexpr std::uint32_t kPidLimit = 1u << 22;
// The descriptor the keeper keeps its socket on; it closes every other one.
constexpr int kKeeperFd = 3;
// How long start-up waits for the keeper to report that it runs.
constexpr int kHandshakeMs = 5000;

// ---- The keeper process ----------------------------------------------------------------
// It is forked from a process whose other threads may hold any lock, so from the fork on
// it calls only async-signal-safe functions (system calls): no allocation, no stdio.

void close_from(unsigned first, unsigned last) {
  if (::close_range(first, last, 0) == 0) return;
  for (unsigned fd = first; fd <= last && fd < (1u << 16); ++fd) ::close(static_cast<int>(fd));
}

[[noreturn]] void keeper_main(int sock) {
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
  // Only the socket stays open: a copy of a child's pipe or of the server's output held
  // here would keep its reader from ever seeing end-of-file.
  if (sock != kKeeperFd && ::dup2(sock, kKeeperFd) < 0) ::_exit(1);
  close_from(0, kKeeperFd - 1);
  close_from(kKeeperFd + 1, ~0u);
  ::prctl(PR_SET_NAME, "ombrix-keeper", 0, 0, 0);

  void* table = ::mmap(nullptr, kPidLimit / 8, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (table == MAP_FAILED) ::_exit(1);
  auto* bits = static_cast<std::uint64_t*>(table);
  const std::int32_t me = ::getpid();
  if (::send(kKeeperFd, &me, sizeof me, MSG_NOSIGNAL) != sizeof me) ::_exit(1);

  for (;;) {
    std::int32_t message = 0;
    const ssize_t n = ::recv(kKeeperFd, &message, sizeof message, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // end-of-file: the server has ended
    if (n != sizeof message || message == 0) continue;
    const std::uint32_t id =
        message > 0 ? static_cast<std::uint32_t>(message) : 0u - static_cast<std::uint32_t>(message);
    if (id >= kPidLimit) continue;
    const std::uint64_t bit = std::uint64_t{1} << (id % 64);
    if (message > 0) {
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
  ::_exit(0);
}

// Forks the keeper twice removed, so that it is nobody's child here to be reaped, and
// waits until it reports. Answers this process's end of the socket.
common::Result<common::Fd> start_keeper() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) {
    return common::Error::from_errno("Failed to create the child-group keeper's socket", errno);
  }
  common::Fd mine(sv[0]), theirs(sv[1]);
  const pid_t middle = ::_Fork();
  if (middle < 0) return common::Error::from_errno("Failed to start the child-group keeper", errno);
  if (middle == 0) {
    const pid_t keeper = ::_Fork();
    if (keeper == 0) keeper_main(theirs.get());
    ::_exit(keeper < 0 ? 1 : 0);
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
  return mine;
}

// ---- The record file --------------------------------------------------------------------

std::string boot_id() {
  auto text = common::read_file("/proc/sys/kernel/random/boot_id");
  if (!text.ok()) return "";
  std::string id = std::move(text).value();
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

template <typename T>
bool parse_number(std::string_view text, T& out) {
  const auto r = std::from_chars(text.data(), text.data() + text.size(), out);
  return r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// A process that is alive (not a zombie) and in group `pgid`, started no earlier than
// `leader_start`, exists.
bool live_member(pid_t pgid, std::uint64_t leader_start) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    pid_t pid = 0;
    if (!parse_number(it->path().filename().string(), pid)) continue;
    const auto st = proc_stat(pid);
    if (st && st->pgrp == pgid && st->start_time >= leader_start) return true;
  }
  return false;
}

// SIGKILL to the group of a previous process when it is still that group: its leader
// has the recorded start time, or the leader has ended and a process of the group
// started after it (the id of a group cannot be taken anew while any member lives).
bool end_recorded_group(pid_t pgid, std::uint64_t start_time) {
  if (pgid <= 1 || pgid == ::getpgrp()) return false;
  if (const auto leader = proc_stat(pgid)) {
    if (leader->pgrp != pgid || leader->start_time != start_time) return false;
  } else if (!live_member(pgid, start_time)) {
    return false;
  }
  return ::kill(-pgid, SIGKILL) == 0;
}

// The record: "boot <boot id>", then one "<leader> <start time>" line per group.
std::size_t end_recorded_groups(std::string_view text, const std::string& boot) {
  std::size_t ended = 0;
  bool same_boot = false;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    const std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.starts_with("boot ")) {
      same_boot = !boot.empty() && line.substr(5) == boot;
      continue;
    }
    const auto space = line.find(' ');
    pid_t pgid = 0;
    std::uint64_t start = 0;
    if (!same_boot || space == std::string_view::npos || !parse_number(line.substr(0, space), pgid) ||
        !parse_number(line.substr(space + 1), start)) {
      continue;
    }
    if (end_recorded_group(pgid, start)) ++ended;
  }
  return ended;
}

// ---- This process's side ----------------------------------------------------------------

struct Keeper {
  std::mutex mutex;
  bool started = false;
  // Start-up without a record file leaves the fork to the first group's start: a process
  // that starts none (a terminal run of a suite) never pays for it.
  bool deferred = false;
  common::Fd socket;  // the writing end; invalid when no keeper runs
  common::Fd record;  // the locked record file; invalid without one
  std::string boot;
  std::map<pid_t, std::uint64_t> groups;  // recorded leaders and their start times
};

Keeper& keeper() {
  static Keeper* k = new Keeper;  // never destroyed: children may end during exit
  return *k;
}

void tell_keeper(const Keeper& k, std::int32_t message) {
  if (k.socket.valid()) (void)::send(k.socket.get(), &message, sizeof message, MSG_NOSIGNAL);
}

// Rewrites the record in place. Not made durable: the record matters after this process
// was killed, not after the machine stopped (which ends every group anyway).
void write_record(const Keeper& k) {
  if (!k.record.valid()) return;
  std::string text = "boot " + k.boot + "\n";
  for (const auto& [leader, start] : k.groups) text += std::to_string(leader) + " " + std::to_string(start) + "\n";
  if (::lseek(k.record.get(), 0, SEEK_SET) != 0 || ::ftruncate(k.record.get(), 0) != 0) return;
  (void)common::write_all(k.record.get(), text);
}

// Opens and locks the record file; an invalid Fd when another live process holds it or
// it cannot be opened. `previous` receives what it held.
common::Fd take_record(const fs::path& file, std::string& previous) {
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  common::Fd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return common::Fd();
  auto text = common::read_file(file);
  if (text.ok()) previous = std::move(text).value();
  return fd;
}

}  // namespace

std::optional<ProcStat> parse_proc_stat(std::string_view line) {
  // "<pid> (<name>) <state> <ppid> <pgrp> ...": the name may hold spaces and parentheses,
  // so the fields are counted from the last ')'. The start time is field 22.
  const auto close = line.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(close + 1);
  ProcStat out;
  for (int field = 3; field <= 22; ++field) {
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    const auto end = std::min(rest.find(' '), rest.size());
    const std::string_view value = rest.substr(0, end);
    if (value.empty()) return std::nullopt;
    if (field == 3) out.state = value.front();
    if (field == 5 && !parse_number(value, out.pgrp)) return std::nullopt;
    if (field == 22 && !parse_number(value, out.start_time)) return std::nullopt;
    rest.remove_prefix(end);
  }
  return out;
}

std::optional<ProcStat> proc_stat(pid_t pid) {
  auto text = common::read_file("/proc/" + std::to_string(pid) + "/stat");
  if (!text.ok()) return std::nullopt;
  auto st = parse_proc_stat(*text);
  if (!st || st->state == 'Z' || st->state == 'X') return std::nullopt;
  return st;
}

common::Result<std::size_t> keep_child_groups(const std::optional<fs::path>& record_file) {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (k.started) return std::size_t{0};
  k.started = true;
  if (!record_file) {
    k.deferred = true;
    return std::size_t{0};
  }
  std::size_t ended = 0;
  std::string previous;
  k.record = take_record(*record_file, previous);
  if (k.record.valid()) {
    k.boot = boot_id();
    ended = end_recorded_groups(previous, k.boot);
    write_record(k);
  }
  auto socket = start_keeper();
  if (!socket.ok()) return std::move(socket).error();
  k.socket = std::move(socket).value();
  return ended;
}

void child_group_starting() {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (!k.deferred) return;
  k.deferred = false;
  auto socket = start_keeper();
  if (!socket.ok()) {
    common::err_line("  " + socket.error().to_string());
    return;
  }
  k.socket = std::move(socket).value();
}

void child_group_started(pid_t leader) {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (!k.started) return;
  tell_keeper(k, leader);
  if (!k.record.valid()) return;
  if (const auto st = proc_stat(leader)) {
    k.groups[leader] = st->start_time;
    write_record(k);
  }
}

void child_group_ended(pid_t leader) {
  Keeper& k = keeper();
  std::lock_guard lock(k.mutex);
  if (!k.started) return;
  tell_keeper(k, -leader);
  if (k.groups.erase(leader) > 0) write_record(k);
}

}  // namespace executor
