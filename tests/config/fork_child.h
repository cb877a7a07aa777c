// Runs a function in a forked child process and reports its exit status. The child never
// returns into the test framework: it leaves with _exit. Used where a test needs several
// processes, a kill at a random moment, or process-wide state set once.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>

namespace test_support {

// The child's pid (the caller waits for it), or -1.
inline pid_t fork_child(const std::function<int()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 1;
    try {
      code = body();
    } catch (...) {
      code = 99;
    }
    ::_exit(code);
  }
  return pid;
}

// Exit status of the child, or -1 when it did not exit normally.
inline int wait_child(pid_t pid) {
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline int run_in_child(const std::function<int()>& body) { return wait_child(fork_child(body)); }

}  // namespace test_support
