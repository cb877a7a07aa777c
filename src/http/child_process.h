// Runs one short-lived helper program (curl) to completion: its standard input fed from a
// buffer, its standard output and error collected.
//
// The child is found on the executable search path, inherits the environment and the
// working directory, starts with an empty signal mask and default signal dispositions
// (so an ignored SIGPIPE of the server never leaks into it), and sees none of this
// process's pipes but its own three (it is started through executor::Command). Blocking;
// safe to call from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace http {

// What a failed start and a failed run of curl are said as (ChildRun::as_error).
inline constexpr std::string_view kCurlSpawnError = "Failed to spawn curl (is it installed?)";
inline constexpr std::string_view kCurlRunError = "Failed to run curl";

struct ChildRun {
  // Which step failed, if any. After a `kWrite` failure the child has been killed and
  // reaped; the outputs are then incomplete.
  enum class Failure { kNone, kSpawn, kWrite, kWait };
  Failure failure = Failure::kNone;
  std::string error;  // the system's text for the failed step

  // The exit status, or 128 + the signal number when the child was killed by a signal.
  int exit_code = -1;
  std::string out;
  std::string err;

  bool ok() const { return failure == Failure::kNone; }
  // The failure as an error value: a failed start is `start_what` caused by the system
  // text, a failed wait `run_what` caused by it, a failed write the system text alone.
  std::optional<common::Error> as_error(std::string_view start_what, std::string_view run_what) const;
};

// argv[0] is the program name looked up on PATH. `input` is written to the child's
// standard input, which is then closed (an empty input closes it at once). When
// `fd3` is not -1, the child also gets a copy of that descriptor as its descriptor 3.
ChildRun run_child(const std::vector<std::string>& argv, std::string_view input, int fd3 = -1);
// The path under which the child opens its descriptor 3.
inline constexpr std::string_view kChildFd3Path = "/dev/fd/3";

// An anonymous in-memory file holding `bytes`, read from its start, to hand to a child as
// `fd3` (the child opens it as kChildFd3Path). Nothing of it ever reaches a disk, so it may
// hold a secret. Close-on-exec, so that only the child it is handed to explicitly ever
// sees it. A failure is "<what>: <system text>".
common::Result<common::Fd> memory_file(const char* name, std::string_view bytes, std::string_view what);

}  // namespace http
