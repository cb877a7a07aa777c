#include "executor/marked_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace executor {
namespace {

constexpr std::size_t kReadChunk = 16384;
constexpr std::size_t kDirBuffer = 8192;
constexpr int kMaxPasses = 20;
// Processes counted once each however many passes find them again while they die.
constexpr std::size_t kCountedMax = 1024;

struct DirEntry64 {
  std::uint64_t ino;
  std::int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

bool parse_pid(const char* name, pid_t& out) {
  if (*name == '\0') return false;
  std::int64_t value = 0;
  for (; *name != '\0'; ++name) {
    if (*name < '0' || *name > '9') return false;
    value = value * 10 + (*name - '0');
    if (value > 0x7fffffff) return false;
  }
  out = static_cast<pid_t>(value);
  return value > 0;
}

// Whether `text` holds NUL, `entry`, NUL.
bool contains(const char* text, std::size_t size, std::string_view entry) {
  const std::size_t want = entry.size() + 2;
  for (std::size_t at = 0; at + want <= size;) {
    const void* nul = std::memchr(text + at, '\0', size - at);
    if (nul == nullptr) return false;
    at = static_cast<std::size_t>(static_cast<const char*>(nul) - text);
    if (at + want > size) return false;
    if (std::memcmp(text + at + 1, entry.data(), entry.size()) == 0 && text[at + 1 + entry.size()] == '\0') {
      return true;
    }
    ++at;
  }
  return false;
}

}  // namespace

// The text is read as if a NUL came before it and after it, so that the first and the
// last entry count too.
bool environment_holds(int fd, std::string_view entry) {
  if (entry.size() > kMaxMarkEntry) return false;
  char buf[1 + kMaxMarkEntry + 1 + kReadChunk + 1];
  const std::size_t keep = entry.size() + 1;  // a match that a chunk's end cuts is kept whole
  std::size_t have = 1;
  buf[0] = '\0';
  for (;;) {
    const ssize_t n = ::read(fd, buf + have, kReadChunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    have += static_cast<std::size_t>(n);
    if (contains(buf, have, entry)) return true;
    if (have > keep) {
      std::memmove(buf, buf + have - keep, keep);
      have = keep;
    }
  }
  buf[have++] = '\0';
  return contains(buf, have, entry);
}

namespace {

// SIGKILL through the /proc directory of the process, so that a process id taken anew
// since the directory was opened is never signalled.
bool kill_process(int proc_dir, pid_t pid) {
  if (::syscall(SYS_pidfd_send_signal, proc_dir, SIGKILL, nullptr, 0) == 0) return true;
  if (errno != ENOSYS && errno != EINVAL && errno != EBADF) return false;
  return ::kill(pid, SIGKILL) == 0;
}

struct Counted {
  pid_t pids[kCountedMax];
  std::size_t size = 0;
  std::size_t overflow = 0;

  void add(pid_t pid) {
    for (std::size_t i = 0; i < size; ++i) {
      if (pids[i] == pid) return;
    }
    if (size < kCountedMax) {
      pids[size++] = pid;
    } else {
      ++overflow;
    }
  }
};

// One pass over /proc; answers how many marked processes it signalled.
std::size_t kill_pass(std::string_view entry, Counted& counted) {
  const int proc = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc < 0) return 0;
  const pid_t self = ::getpid();
  const uid_t uid = ::geteuid();
  std::size_t signalled = 0;
  alignas(8) char dents[kDirBuffer];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, proc, dents, sizeof dents);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      const auto* d = reinterpret_cast<const DirEntry64*>(dents + off);
      off += d->reclen;
      pid_t pid = 0;
      if (!parse_pid(d->name, pid) || pid == self) continue;
      const int dir = ::openat(proc, d->name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dir < 0) continue;
      struct stat st;
      if (::fstat(dir, &st) == 0 && st.st_uid == uid) {
        const int env = ::openat(dir, "environ", O_RDONLY | O_CLOEXEC);
        if (env >= 0) {
          const bool marked = environment_holds(env, entry);
          ::close(env);
          if (marked && kill_process(dir, pid)) {
            ++signalled;
            counted.add(pid);
          }
        }
      }
      ::close(dir);
    }
  }
  ::close(proc);
  return signalled;
}

}  // namespace

std::size_t end_marked_processes(std::string_view entry) {
  if (entry.empty() || entry.size() > kMaxMarkEntry) return 0;
  Counted counted;
  for (int pass = 0; pass < kMaxPasses; ++pass) {
    if (kill_pass(entry, counted) == 0) break;
    // A killed process keeps its environment until it has ended: give it that moment.
    const timespec pause{0, 5'000'000};
    ::nanosleep(&pause, nullptr);
  }
  return counted.size + counted.overflow;
}

}  // namespace executor
