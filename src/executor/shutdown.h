// The shutdown kill: on SIGINT, SIGTERM or SIGHUP every timed process group is killed
// before the server ends by the same signal, so no timed child outlives the server.
//
// Start-up calls kill_timed_tasks_on_shutdown once, with the process's owner of the stop
// signals (the asynchronous runtime), before any timed child starts. Which signals are
// caught, and how the process then ends, is that owner's contract.
#pragma once

#include <cstddef>
#include <string>

#include "common/stop_signals.h"

namespace executor {

// The one line printed (standard error, unless it would have to wait) when the signal
// arrives: the signal and what the
// kill stopped, e.g. "Received SIGTERM: killed 2 running child process groups (test runs,
// installs, git, listings); stopping."
std::string stop_line(int signal_number, std::size_t killed);

// Registers the kill of every timed group, and the line of stop_line, as a stop-signal
// hook. Returns at once.
void kill_timed_tasks_on_shutdown(common::StopSignals& signals);

}  // namespace executor
