// Child groups that do not outlive this process.
//
// Every child that leads a process group of its own is registered (executor/timed.h),
// and each registration is told to two places:
//
// - The keeper (executor/keeper_process.h): a small process started once (at start-up,
//   or before the first group when start-up keeps no record), holding only the reading
//   end of a socket whose other end this process alone holds. When this process ends in
//   any way (SIGKILL included) the kernel closes that end, and the keeper sends SIGKILL to
//   every group still registered, which reaches the runner and everything it started in
//   its group (workers, browsers, servers), then ends every process that carries this
//   process's mark: the processes that left their group (a new session, a double fork
//   whose parent made a group of its own). The keeper watches the socket, not a parent
//   thread, so it does not matter which thread started a child or whether that thread is
//   still alive. This process watches its own end in turn: when the keeper ends first
//   (killed by hand, by an out-of-memory kill), a new keeper is started and handed the
//   mark and every group still registered.
// - The record file, when one was given: the mark and the registered groups with their
//   leaders' start times, for the case where the keeper died with this process. The file
//   is locked (flock) for as long as this process lives, so a second process of the same
//   state root leaves it alone, and a lock that can be taken means its writer has ended.
//
// The mark is the entry kChildMarkVar=<random hex> (executor/marked_processes.h), one
// per process, that every timed child starts with. A child started but not yet
// registered when this process is killed is ended by its mark alone; a descendant that
// left its group and replaced its environment at exec escapes both.
//
// Thread-safe. The registration calls take their own lock; timed.cpp calls them under
// TIMED_TASKS.mutex (lock order: TIMED_TASKS first).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace executor {

// What one process knows about another from /proc/<pid>/stat.
struct ProcStat {
  char state = '?';  // 'R', 'S', 'Z' (ended, not yet reaped) ...
  pid_t pgrp = 0;
  // Clock ticks since boot: with the boot, it tells a process from a later one of the
  // same id.
  std::uint64_t start_time = 0;
};
// None when the process does not exist, has ended (a zombie included) or its stat cannot
// be read or parsed.
std::optional<ProcStat> proc_stat(pid_t pid);
// The fields of one stat line; none when it is not one.
std::optional<ProcStat> parse_proc_stat(std::string_view line);

// What start-up ended of a previous process: its recorded groups, and the processes that
// carried its mark outside them.
struct LeftBehind {
  std::size_t groups = 0;
  std::size_t processes = 0;
};

// Ends what a previous process recorded in `record_file` (when no live process holds the
// file), takes the file for this process, and starts the keeper. Without a record file
// only the keeper is kept, and it is started by child_group_starting, before the first
// group is: a process that starts no group never forks one. Call once, at start-up; later
// calls do nothing and answer nothing ended. A failure to start the keeper is an error
// (at child_group_starting: a line on standard error, and the group starts without it);
// the record file is then still held and kept.
common::Result<LeftBehind> keep_child_groups(const std::optional<std::filesystem::path>& record_file);

// keep_child_groups(record_file) on a thread of its own, so that a server answers while
// it ends what a predecessor left running; `done` is called on that thread with the result.
// Until `done` has returned, every start of a child (Command::spawn) waits, so no child of
// this process exists before the predecessor's are gone. Call once, at start-up, in place
// of keep_child_groups; when no thread can be started it all runs before this returns.
void keep_child_groups_aside(std::optional<std::filesystem::path> record_file,
                             std::function<void(common::Result<LeftBehind>)> done);
// Blocks while keep_child_groups_aside's work has not ended; at once otherwise.
void await_kept_child_groups();

// A group is about to be started: starts the keeper that start-up left to this moment.
// Answers the value of the mark the child is to start with (kChildMarkVar); empty before
// keep_child_groups.
std::string child_group_starting();
// A group led by `leader` has started / has been released.
void child_group_started(pid_t leader);
void child_group_ended(pid_t leader);

}  // namespace executor
