#include "http/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

extern char** environ;

namespace http {
namespace {

// An owned file descriptor; -1 when empty.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool open() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

int make_pipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return 0;
}

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Blocks SIGPIPE in the calling thread for its lifetime, so that writing to a child that
// has gone away yields EPIPE instead of killing the process; a SIGPIPE raised meanwhile
// is discarded unless one was already pending before.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (!was_pending_) {
      const timespec zero{};
      while (sigtimedwait(&set_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
  bool was_pending_ = false;
};

int wait_child(pid_t pid, int& exit_code) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return errno;
  }
  if (WIFEXITED(status)) {
    exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit_code = 128 + WTERMSIG(status);
  }
  return 0;
}

// Starts argv with the given ends of the pipes as its standard streams.
int spawn(const std::vector<std::string>& argv, int in, int out, int err, pid_t& pid) {
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (int e = posix_spawn_file_actions_init(&actions); e != 0) return e;
  if (int e = posix_spawnattr_init(&attr); e != 0) {
    posix_spawn_file_actions_destroy(&actions);
    return e;
  }
  sigset_t empty;
  sigset_t all;
  sigemptyset(&empty);
  sigfillset(&all);
  int e = posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  if (e == 0) e = posix_spawn_file_actions_adddup2(&actions, err, STDERR_FILENO);
  if (e == 0) e = posix_spawnattr_setsigmask(&attr, &empty);
  if (e == 0) e = posix_spawnattr_setsigdefault(&attr, &all);
  if (e == 0) e = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (e == 0) e = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return e;
}

// Appends what is available on fd; closes it at end of input or on a read error.
void drain(Fd& fd, std::string& sink) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    fd.reset();
    return;
  }
}

}  // namespace

ChildRun run_child(const std::vector<std::string>& argv, std::string_view input) {
  ChildRun run;
  if (argv.empty()) {
    run.failure = ChildRun::Failure::kSpawn;
    run.errnum = EINVAL;
    return run;
  }
  Pipe in, out, err;
  for (Pipe* p : {&in, &out, &err}) {
    if (int e = make_pipe(*p); e != 0) {
      run.failure = ChildRun::Failure::kSpawn;
      run.errnum = e;
      return run;
    }
  }
  pid_t pid = -1;
  if (int e = spawn(argv, in.read.get(), out.write.get(), err.write.get(), pid); e != 0) {
    run.failure = ChildRun::Failure::kSpawn;
    run.errnum = e;
    return run;
  }
  in.read.reset();
  out.write.reset();
  err.write.reset();
  set_nonblocking(in.write.get());
  set_nonblocking(out.read.get());
  set_nonblocking(err.read.get());

  {
    SigpipeBlock no_sigpipe;
    std::size_t written = 0;
    if (input.empty()) in.write.reset();
    while (in.write.open() || out.read.open() || err.read.open()) {
      pollfd fds[3];
      nfds_t n = 0;
      int in_at = -1, out_at = -1, err_at = -1;
      if (in.write.open()) {
        in_at = static_cast<int>(n);
        fds[n++] = pollfd{in.write.get(), POLLOUT, 0};
      }
      if (out.read.open()) {
        out_at = static_cast<int>(n);
        fds[n++] = pollfd{out.read.get(), POLLIN, 0};
      }
      if (err.read.open()) {
        err_at = static_cast<int>(n);
        fds[n++] = pollfd{err.read.get(), POLLIN, 0};
      }
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        run.failure = ChildRun::Failure::kWait;
        run.errnum = errno;
        break;
      }
      if (in_at >= 0 && fds[in_at].revents != 0) {
        const ssize_t w = ::write(in.write.get(), input.data() + written, input.size() - written);
        if (w > 0) {
          written += static_cast<std::size_t>(w);
          if (written == input.size()) in.write.reset();
        } else if (w < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) {
          run.failure = ChildRun::Failure::kWrite;
          run.errnum = errno;
          break;
        }
      }
      if (out_at >= 0 && fds[out_at].revents != 0) drain(out.read, run.out);
      if (err_at >= 0 && fds[err_at].revents != 0) drain(err.read, run.err);
    }
  }

  if (!run.ok()) {
    // The exchange is abandoned: close our ends and make sure the child does not linger
    // as a running process or as a zombie.
    in.write.reset();
    out.read.reset();
    err.read.reset();
    ::kill(pid, SIGKILL);
    int ignored = 0;
    wait_child(pid, ignored);
    return run;
  }
  if (int e = wait_child(pid, run.exit_code); e != 0) {
    run.failure = ChildRun::Failure::kWait;
    run.errnum = e;
  }
  return run;
}

}  // namespace http
