// The owner of the process's stop signals (SIGINT, SIGTERM, SIGHUP). Exactly one object
// listens for them: the asynchronous runtime (net::Runtime). Code that must act before the
// process ends by such a signal (killing timed process groups, say) registers a hook with
// it instead of installing a listener of its own, so that every hook runs, in order, and
// the process then ends as the signal would end it.
#pragma once

#include <functional>

namespace common {

class StopSignals {
 public:
  virtual ~StopSignals() = default;
  // Adds a hook, called with the signal number on the listener's thread. Any thread.
  virtual void on_stop_signal(std::function<void(int)> hook) = 0;
};

}  // namespace common
