#include "executor/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "executor/child_env.h"
#include "executor/child_groups.h"

namespace executor {

using common::Fd;

bool ExitStatus::exited() const { return WIFEXITED(raw); }

std::optional<int> ExitStatus::code() const {
  if (!WIFEXITED(raw)) return std::nullopt;
  return WEXITSTATUS(raw);
}

std::optional<int> ExitStatus::signal() const {
  if (!WIFSIGNALED(raw)) return std::nullopt;
  return WTERMSIG(raw);
}

std::string ExitStatus::to_string() const {
  if (const auto c = code()) return "exit status: " + std::to_string(*c);
  if (const auto s = signal()) {
    std::string out = "signal: " + std::to_string(*s);
    if (const char* name = ::sigabbrev_np(*s)) out += std::string(" (SIG") + name + ")";
    if (WCOREDUMP(raw)) out += " (core dumped)";
    return out;
  }
  return "wait status: " + std::to_string(raw);
}

common::Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return common::Error(common::Error::errno_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus{raw};
  return status_;
}

common::Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return common::Error(common::Error::errno_text(errno));
  status_ = ExitStatus{raw};
  return *status_;
}

common::Status Child::kill() {
  if (status_ || pid_ <= 0) return common::ok_status();
  if (::kill(pid_, SIGKILL) != 0) return common::Error(common::Error::errno_text(errno));
  return common::ok_status();
}

Command& Command::env(std::string key, std::string value) {
  for (auto& [k, v] : env_) {
    if (k == key) {
      v = std::move(value);
      return *this;
    }
  }
  env_.emplace_back(std::move(key), std::move(value));
  return *this;
}

namespace {

// posix_spawn's file actions and attributes, destroyed on every path out.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

// Wires one standard stream; on kPipe `parent_end` receives the parent's end and
// `child_end` the end the child gets (closed by the caller after the spawn).
int wire(SpawnSetup& s, Stdio mode, int target, Fd& parent_end, Fd& child_end) {
  switch (mode) {
    case Stdio::kInherit:
      return 0;
    case Stdio::kNull:
      return posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case Stdio::kPipe: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
      // fds[0] reads, fds[1] writes; the child's stdin reads, its outputs write.
      Fd read_end(fds[0]), write_end(fds[1]);
      if (target == 0) {
        child_end = std::move(read_end);
        parent_end = std::move(write_end);
      } else {
        child_end = std::move(write_end);
        parent_end = std::move(read_end);
      }
      // dup2 onto the standard descriptor clears close-on-exec for the child's copy.
      return posix_spawn_file_actions_adddup2(&s.actions, child_end.get(), target);
    }
  }
  return 0;
}

}  // namespace

common::Result<Child> Command::spawn() const {
  // What a predecessor left running is ended before this process starts anything.
  await_kept_child_groups();
  SpawnSetup s;
  Child child;
  Fd child_ends[3];
  Fd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  const Stdio modes[3] = {stdin_, stdout_, stderr_};
  for (int i = 0; i < 3; ++i) {
    if (int rc = wire(s, modes[i], i, *parent_ends[i], child_ends[i]); rc != 0) {
      return common::Error(common::Error::errno_text(rc));
    }
  }
  for (const auto& [parent_fd, child_fd] : passed_fds_) {
    // Equal numbers are allowed: the action then only clears close-on-exec in the child.
    if (child_fd < 3) return common::Error(common::Error::errno_text(EBADF));
    if (int rc = posix_spawn_file_actions_adddup2(&s.actions, parent_fd, child_fd); rc != 0) {
      return common::Error(common::Error::errno_text(rc));
    }
  }
  if (cwd_) {
    if (int rc = posix_spawn_file_actions_addchdir_np(&s.actions, cwd_->c_str()); rc != 0) {
      return common::Error(common::Error::errno_text(rc));
    }
  }

  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setsigmask(&s.attr, &empty);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  if (pgroup_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, *pgroup_);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  // The inherited environment less the server's credentials, with the command's own pairs
  // replacing variables of the same name.
  std::vector<std::string> env_text = child_environment(env_);
  std::vector<char*> envp;
  envp.reserve(env_text.size() + 1);
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_text;
  argv_text.reserve(args_.size() + 1);
  argv_text.push_back(program_);
  for (const auto& a : args_) argv_text.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, program_.c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return common::Error(common::Error::errno_text(rc));
  child.pid_ = pid;
  return child;  // the child's pipe ends close here, leaving only the parent's
}

}  // namespace executor
