#include "executor/shutdown.h"

#include <poll.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "common/console.h"
#include "executor/timed.h"

namespace executor {

std::string stop_line(int signal_number, std::size_t killed) {
  const char* name = signal_number == SIGINT ? "SIGINT" : signal_number == SIGHUP ? "SIGHUP" : "SIGTERM";
  const std::string what = killed == 0   ? "no test run or other child process was running"
                           : killed == 1 ? "killed 1 running child process group (a test run, install, git or listing)"
                                         : "killed " + std::to_string(killed) +
                                               " running child process groups (test runs, installs, git, listings)";
  return std::string("Received ") + name + ": " + what + "; stopping.";
}

void kill_timed_tasks_on_shutdown(common::StopSignals& signals) {
  signals.on_stop_signal([](int signal_number) {
    const std::string line = stop_line(signal_number, stop_timed_tasks());
    // The line must never hold up the exit: a standard error that is a pipe nobody reads
    // any more (a full one) gets no line. A pipe with room takes a line this short whole.
    pollfd err{STDERR_FILENO, POLLOUT, 0};
    if (::poll(&err, 1, 0) == 1 && (err.revents & POLLOUT) != 0) common::err_line(line);
  });
}

}  // namespace executor
