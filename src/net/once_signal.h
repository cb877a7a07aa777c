// OnceSignal: an event that happens at most once and that any number of coroutines await,
// each with a time limit of its own (a listing's result that several requests wait for).
// notify may be called from any thread, also from outside the runtime; waiters resume on
// their own executor.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "net/async.h"

namespace net {

class OnceSignal {
 public:
  OnceSignal() = default;
  OnceSignal(const OnceSignal&) = delete;
  OnceSignal& operator=(const OnceSignal&) = delete;

  // Wakes every waiter; later waits return at once. Calls after the first do nothing.
  void notify();
  bool notified() const;

  // Resumes once notified, or when `limit` has passed (none: no limit). True when
  // notified.
  Async<bool> wait(std::optional<std::chrono::steady_clock::duration> limit);

  struct Waiter;

 private:
  mutable std::mutex mu_;
  bool notified_ = false;                         // guarded by mu_
  std::vector<std::shared_ptr<Waiter>> waiters_;  // guarded by mu_; woken and cleared by notify
};

}  // namespace net
