/*
 * Runs a program over three pipes from a single thread, serving them together so that parent and
 * child cannot block each other on a full pipe. run_child spawns the child, then loops on poll,
 * writing the input and draining both outputs until all three descriptors are closed, and only
 * then waits for the exit status. A failing step is recorded in the returned ChildRun, which
 * as_error turns into an error value. memory_file makes a descriptor that can be passed along as
 * fd3.
 */
#include "http/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "common/fd.h"
#include "common/file_io.h"
#include "executor/process.h"

namespace http {
namespace {

using common::Fd;

// The poll loop depends on this: drain reads until EAGAIN, and on a blocking descriptor its last
// read would wait for more output while the other pipes go unserved.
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
      // The zero timeout turns the wait into a check that takes a pending SIGPIPE and fails once
      // none is left. This has to come before the mask is restored, or the signal would be
      // delivered at that moment.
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
    // Reached at end of input or on an error other than EINTR and EAGAIN. Resetting fd is also
    // what takes it out of the caller's poll set.
    fd.reset();
    return;
  }
}

ChildRun failed(ChildRun::Failure failure, std::string error) {
  ChildRun run;
  run.failure = failure;
  run.error = std::move(error);
  return run;
}

}  // namespace

std::optional<common::Error> ChildRun::as_error(std::string_view start_what, std::string_view run_what) const {
  // The system's text is the cause; the step that failed is the error's own message.
  const auto with = [&](std::string_view what) {
    common::Error e(error);
    // An empty step text adds no context, so the system's text then stands alone.
    return what.empty() ? e : std::move(e).with_context(std::string(what));
  };
  switch (failure) {
    case Failure::kSpawn:
      return with(start_what);
    case Failure::kWrite:
      return common::Error(error);
    case Failure::kWait:
      return with(run_what);
    case Failure::kNone:
      break;
  }
  return std::nullopt;
}

ChildRun run_child(const std::vector<std::string>& argv, std::string_view input, int fd3) {
  // argv[0] is read right below, so an empty list is reported as a failed start with the text for
  // EINVAL.
  if (argv.empty()) return failed(ChildRun::Failure::kSpawn, common::Error::errno_text(EINVAL));
  executor::Command command(argv[0]);
  for (std::size_t i = 1; i < argv.size(); ++i) command.arg(argv[i]);
  command.stdin_mode(executor::Stdio::kPipe).stdout_mode(executor::Stdio::kPipe).stderr_mode(executor::Stdio::kPipe);
  if (fd3 >= 0) command.pass_fd(fd3, 3);
  auto started = command.spawn();
  if (!started.ok()) return failed(ChildRun::Failure::kSpawn, started.error().to_string());
  executor::Child child = std::move(started).value();
  Fd in = child.take_stdin(), out = child.take_stdout(), err = child.take_stderr();
  set_nonblocking(in.get());
  set_nonblocking(out.get());
  set_nonblocking(err.get());

  ChildRun run;
  {
    SigpipeBlock no_sigpipe;
    std::size_t written = 0;
    if (input.empty()) in.reset();
    // A descriptor leaves the loop by being reset: in after its last byte, out and err at end of
    // input. A descendant of the child that keeps an output open therefore keeps the loop going
    // too.
    while (in.valid() || out.valid() || err.valid()) {
      pollfd fds[3];
      nfds_t n = 0;
      // Positions in fds depend on what is still open: once in is closed, out sits at 0 and err at
      // 1. A value of -1 means not polled in this round.
      int in_at = -1, out_at = -1, err_at = -1;
      if (in.valid()) {
        in_at = static_cast<int>(n);
        fds[n++] = pollfd{in.get(), POLLOUT, 0};
      }
      if (out.valid()) {
        out_at = static_cast<int>(n);
        fds[n++] = pollfd{out.get(), POLLIN, 0};
      }
      if (err.valid()) {
        err_at = static_cast<int>(n);
        fds[n++] = pollfd{err.get(), POLLIN, 0};
      }
      // Waits without a limit, so a bound on the run has to come from the child itself, such as
      // curl's max-time.
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        run.failure = ChildRun::Failure::kWait;
        run.error = common::Error::errno_text(errno);
        break;
      }
      // Any event counts, not just POLLOUT: when the child closes its reading end, poll reports
      // POLLERR, and the write is what turns that into an error.
      if (in_at >= 0 && fds[in_at].revents != 0) {
        auto w = common::write_some(in.get(), input.substr(written));
        if (!w.ok()) {
          run.failure = ChildRun::Failure::kWrite;
          run.error = w.error().to_string();
          break;
        }
        // A pipe may take only part of the input: if 65536 of 100000 bytes are accepted, the next
        // round continues at offset 65536.
        written += *w;
        if (written == input.size()) in.reset();
      }
      if (out_at >= 0 && fds[out_at].revents != 0) drain(out, run.out);
      if (err_at >= 0 && fds[err_at].revents != 0) drain(err, run.err);
    }
  }

  if (!run.ok()) {
    // The exchange is abandoned: close our ends and make sure the child does not linger
    // as a running process or as a zombie.
    in.reset();
    out.reset();
    err.reset();
    (void)child.kill();
    (void)child.wait();
    return run;
  }
  // Waiting comes after both outputs have ended, because a child blocked on a full pipe would
  // never exit.
  auto status = child.wait();
  if (!status.ok()) {
    run.failure = ChildRun::Failure::kWait;
    run.error = status.error().to_string();
    return run;
  }
  if (auto code = status->code()) {
    run.exit_code = *code;
  } else if (auto sig = status->signal()) {
    // A child ended by SIGKILL (9) gives 137, the value a shell would report.
    run.exit_code = 128 + *sig;
  }
  return run;
}

common::Result<Fd> memory_file(const char* name, std::string_view bytes, std::string_view what) {
  Fd fd(::memfd_create(name, MFD_CLOEXEC));
  if (!fd.valid()) return common::Error::from_errno(what, errno);
  int err = 0;
  if (!common::write_all(fd.get(), bytes, &err).ok()) return common::Error::from_errno(what, err);
  ::lseek(fd.get(), 0, SEEK_SET);
  return fd;
}

}  // namespace http
