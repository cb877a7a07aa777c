// Work split off a large blocking task to run beside it: the part is started on a thread
// of its own and the caller goes on with the rest, then takes the part's result (or its
// exception) with get(). When no thread can be started the part runs at get() instead, on
// the caller's thread, so a busy process is slower but never refused. The future's
// destructor waits for a started part, so what the part reads must outlive the future.
#pragma once

#include <future>
#include <utility>

namespace common {

template <class F>
auto side_task(F&& part) {
  return std::async(std::launch::async | std::launch::deferred, std::forward<F>(part));
}

}  // namespace common
