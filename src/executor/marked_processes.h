// Processes that carry one environment entry: how the descendants of a server are found
// again after they left the process group they were started in (a new session, a group
// of their own, a double fork).
//
// Every timed child starts with the server's mark (executor/timed.h), and whatever it
// starts inherits it. The scan reads /proc/<pid>/environ, the environment a process was
// started with: a process that edits or clears its environment in memory still holds the
// mark there; one that replaces it at exec (`env -i`, an execve with a fresh list), or
// writes over that memory itself, no longer does.
//
// Async-signal-safe: system calls only and no allocation, so that the keeper (a process
// forked from a multithreaded one) may call it. Any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace executor {

// The name of the entry that marks a server's timed children and all they start.
inline constexpr char kChildMarkVar[] = "OMBRIX_CHILD_MARK";
// The longest entry ("NAME=value") the scan looks for.
inline constexpr std::size_t kMaxMarkEntry = 128;

// SIGKILL to every process of this user, this process aside, whose starting environment
// holds `entry` ("NAME=value") as one whole entry, in passes until one finds none (a
// killed process may have started another meanwhile; a few passes at most). Answers how
// many processes were killed. An empty entry, or one longer than kMaxMarkEntry, ends
// nothing.
std::size_t end_marked_processes(std::string_view entry);

// Whether the NUL-separated entries read from `fd` to its end (an environ file) hold
// `entry` as one whole entry; the last entry needs no NUL after it. At most
// kMaxMarkEntry bytes of entry.
bool environment_holds(int fd, std::string_view entry);

}  // namespace executor
