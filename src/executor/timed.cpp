#include "executor/timed.h"

#include <signal.h>

#include <limits>

#include "executor/child_groups.h"
#include "executor/marked_processes.h"

namespace executor {

// Never destroyed: a detached thread (an image prune, a follow-up) may still start or end a
// child while the process runs its exit handlers.
TimedTaskSet& TIMED_TASKS = *new TimedTaskSet;
std::shared_mutex& SPAWNING = *new std::shared_mutex;
std::atomic<bool> STOPPING{false};

namespace {

// SIGKILL to the group led by `id`. Ids that do not fit a positive signed 32-bit value
// are skipped: kill(0) or kill(-1) would reach the server's own group or every process.
void kill_group_id(std::uint64_t id) {
  if (id == 0 || id > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return;
  ::kill(-static_cast<pid_t>(id), SIGKILL);
}

}  // namespace

TimedTask& TimedTask::operator=(TimedTask&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    live_ = other.live_;
    other.live_ = false;
  }
  return *this;
}

void TimedTask::release() {
  if (!live_) return;
  live_ = false;
  std::lock_guard lock(TIMED_TASKS.mutex);
  if (TIMED_TASKS.ids.erase(id_) > 0) child_group_ended(static_cast<pid_t>(id_));
}

common::Result<TimedChild> spawn_timed(const Command& command) {
  std::shared_lock spawning(SPAWNING);
  const std::string mark = child_group_starting();
  // The mark goes to the child and, through inheritance, to everything it starts, so that
  // what leaves the group is still found (executor/child_groups.h).
  Command marked = command;
  if (!mark.empty()) marked.env(kChildMarkVar, mark);
  auto child = marked.spawn();
  if (!child.ok()) return std::move(child).error();
  const auto id = static_cast<std::uint32_t>(child->id());
  {
    std::lock_guard lock(TIMED_TASKS.mutex);
    TIMED_TASKS.ids.insert(id);
    child_group_started(static_cast<pid_t>(id));
  }
  if (STOPPING.load()) kill_group_id(id);
  return TimedChild{std::move(child).value(), TimedTask(id)};
}

void kill_group(Child& child) {
  if (child.id() > 0) kill_group_id(static_cast<std::uint64_t>(child.id()));
  (void)child.kill();
  (void)child.wait();
}

std::size_t stop_timed_tasks() {
  std::unique_lock spawning(SPAWNING);
  STOPPING.store(true);
  std::lock_guard lock(TIMED_TASKS.mutex);
  for (const auto id : TIMED_TASKS.ids) kill_group_id(id);
  return TIMED_TASKS.ids.size();
}

}  // namespace executor
