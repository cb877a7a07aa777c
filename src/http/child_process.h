// Runs one short-lived helper program (curl) to completion: its standard input fed from a
// buffer, its standard output and error collected.
//
// The child is found on the executable search path, inherits the environment and the
// working directory, starts with an empty signal mask and default signal dispositions
// (so an ignored SIGPIPE of the server never leaks into it), and sees none of this
// process's pipes but its own three. Blocking; safe to call from any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace http {

struct ChildRun {
  // Which step failed, if any. After a `kWrite` failure the child has been killed and
  // reaped; the outputs are then incomplete.
  enum class Failure { kNone, kSpawn, kWrite, kWait };
  Failure failure = Failure::kNone;
  int errnum = 0;  // the system error of the failed step

  // The exit status, or 128 + the signal number when the child was killed by a signal.
  int exit_code = -1;
  std::string out;
  std::string err;

  bool ok() const { return failure == Failure::kNone; }
};

// argv[0] is the program name looked up on PATH. `input` is written to the child's
// standard input, which is then closed (an empty input closes it at once).
ChildRun run_child(const std::vector<std::string>& argv, std::string_view input);

}  // namespace http
