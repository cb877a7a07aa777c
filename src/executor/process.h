// Operating-system processes: a prepared command and a started child.
//
// `Command` is the fully prepared description of one child (program, arguments, the
// environment added over the inherited one, working directory, the wiring of the three
// standard streams and an optional new process group); `Command::spawn` starts it with
// posix_spawnp, with the signal mask emptied and every signal disposition reset to the
// default in the child (the server ignores SIGPIPE; its children must not inherit that),
// and with the environment of `child_environment` (the server's, less its credentials).
// Every descriptor the parent keeps is close-on-exec, so no child inherits another
// child's pipes.
//
// `Child` owns the started process: its id and the parent's ends of the pipes asked for.
// Dropping a Child closes those pipes and neither kills nor waits for the process; the
// owner waits (or kills and waits) before letting it go. A Child is used from one thread
// at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace executor {

// How one standard stream of a child is connected.
enum class Stdio { kInherit, kNull, kPipe };

// The raw wait status of an ended child.
struct ExitStatus {
  int raw = 0;

  bool exited() const;              // ended by exiting (low seven bits zero)
  std::optional<int> code() const;  // bits 8..15 when exited, else none
  std::optional<int> signal() const;
  bool success() const { return code() == 0; }
  // "exit status: 1", or "signal: 9 (SIGKILL)" with " (core dumped)" when one was written.
  std::string to_string() const;
};

class Child {
 public:
  Child() = default;
  Child(Child&&) noexcept = default;
  Child& operator=(Child&&) noexcept = default;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // The process id; it is also the process-group id when the child leads its group.
  pid_t id() const { return pid_; }

  // The parent's pipe ends; an invalid Fd when that stream is not a pipe or was taken.
  common::Fd take_stdin() { return std::move(stdin_); }
  common::Fd take_stdout() { return std::move(stdout_); }
  common::Fd take_stderr() { return std::move(stderr_); }

  // The status when the child has ended (it is then reaped), none while it runs.
  common::Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child has ended and reaps it.
  common::Result<ExitStatus> wait();
  // SIGKILL to the child itself. Once the child has been reaped this does nothing, so a
  // reused process id is never signalled.
  common::Status kill();

 private:
  friend class Command;
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;  // set once the child has been reaped
  common::Fd stdin_, stdout_, stderr_;
};

class Command {
 public:
  explicit Command(std::string program) : program_(std::move(program)) {}

  Command& arg(std::string value) {
    args_.push_back(std::move(value));
    return *this;
  }
  // Added to the inherited environment; a later value of the same key wins.
  Command& env(std::string key, std::string value);
  Command& current_dir(std::filesystem::path dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  Command& stdin_mode(Stdio s) {
    stdin_ = s;
    return *this;
  }
  Command& stdout_mode(Stdio s) {
    stdout_ = s;
    return *this;
  }
  Command& stderr_mode(Stdio s) {
    stderr_ = s;
    return *this;
  }
  // The child gets a copy of this process's descriptor `parent_fd` as its descriptor
  // `child_fd` (3 or above). The caller keeps `parent_fd` open until spawn returns and
  // should make it close-on-exec, so that no other child inherits it.
  Command& pass_fd(int parent_fd, int child_fd) {
    passed_fds_.emplace_back(parent_fd, child_fd);
    return *this;
  }
  // The child joins process group `pgid`; 0 makes it the leader of a new group whose
  // id is its own process id.
  Command& process_group(pid_t pgid) {
    pgroup_ = pgid;
    return *this;
  }

  const std::string& program() const { return program_; }
  const std::vector<std::string>& args() const { return args_; }
  const std::vector<std::pair<std::string, std::string>>& envs() const { return env_; }
  const std::optional<std::filesystem::path>& cwd() const { return cwd_; }
  std::optional<pid_t> pgroup() const { return pgroup_; }

  // Starts the child, once start-up has ended what a predecessor left running
  // (executor/child_groups.h: keep_child_groups_aside). The error is the system's ("No
  // such file or directory"), without context: callers name the command in their own words.
  common::Result<Child> spawn() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::vector<std::pair<std::string, std::string>> env_;  // each key once, in first-set order
  std::optional<std::filesystem::path> cwd_;
  Stdio stdin_ = Stdio::kInherit, stdout_ = Stdio::kInherit, stderr_ = Stdio::kInherit;
  std::optional<pid_t> pgroup_;
  std::vector<std::pair<int, int>> passed_fds_;  // (parent descriptor, child descriptor)
};

}  // namespace executor
