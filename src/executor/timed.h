// Timed process groups: children that run under a time limit lead a process group of
// their own and are recorded in one process-wide registry, so that the whole group (the
// child and everything it started) can be killed with one signal when its deadline
// passes, when the server restarts and when it receives SIGINT, SIGTERM or SIGHUP, and
// (through executor/child_groups.h) when the server itself is killed.
//
// Lock order: SPAWNING first, then TIMED_TASKS, then the keeper's own lock. Starts hold SPAWNING shared and run
// concurrently; stop_timed_tasks holds it exclusively, so no start can slip between
// its setting of STOPPING and its kill pass. Every function here is thread-safe.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <shared_mutex>

#include "common/error.h"
#include "executor/process.h"

namespace executor {

// The ids of the registered children; each leads its own group, so the id is also the
// group id. Touched only under `mutex`.
struct TimedTaskSet {
  std::mutex mutex;
  std::set<std::uint32_t> ids;
};

// Both live until the process ends (they are never destroyed).
extern TimedTaskSet& TIMED_TASKS;
// Guards no data: shared while a timed child starts, exclusive while all are stopped.
extern std::shared_mutex& SPAWNING;
// Set once by stop_timed_tasks and never cleared.
extern std::atomic<bool> STOPPING;

// The registration of one timed child. Dropping it removes the id from TIMED_TASKS; the
// process itself is neither killed nor waited for by that.
class TimedTask {
 public:
  TimedTask() = default;
  explicit TimedTask(std::uint32_t id) : id_(id), live_(true) {}
  TimedTask(TimedTask&& other) noexcept : id_(other.id_), live_(other.live_) { other.live_ = false; }
  TimedTask& operator=(TimedTask&& other) noexcept;
  TimedTask(const TimedTask&) = delete;
  TimedTask& operator=(const TimedTask&) = delete;
  ~TimedTask() { release(); }

  std::uint32_t id() const { return id_; }
  // Unregisters now (what dropping does); later calls do nothing.
  void release();

 private:
  std::uint32_t id_ = 0;
  bool live_ = false;  // true while this token still owns its registry entry
};

struct TimedChild {
  Child child;
  TimedTask task;
};

// Starts a command whose child leads a new process group (the caller has set
// `process_group(0)`), registers it, and kills its group at once when stopping has
// already begun. The start error comes back unchanged and nothing is registered.
common::Result<TimedChild> spawn_timed(const Command& command);

// SIGKILL to the child's group, then to the child itself, then a wait that reaps it.
// Every error is ignored.
void kill_group(Child& child);

// Kills every registered group and makes every later timed start kill its child at once.
// Answers how many groups were killed.
std::size_t stop_timed_tasks();

}  // namespace executor
