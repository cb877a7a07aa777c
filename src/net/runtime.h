// The process's async runtime: a multi-thread I/O pool (the one io_context every server,
// timer and background task runs on), a separate blocking-work pool behind
// `net::run_blocking` / `net::on_blocking_pool`, and the stop signals: the runtime is the
// process's one owner of SIGINT, SIGTERM and SIGHUP (common::StopSignals).
//
// One Runtime exists at a time (start-up makes it; tests make their own); `current()`
// answers it. Construct it before starting any child process and before anything else
// would install a signal handler: its signal pipe is made, and the dispositions the
// process started with are read, then. All members may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/ts/netfwd.hpp>

#include "common/stop_signals.h"
#include "net/async.h"

namespace net {

class Runtime final : public common::StopSignals {
 public:
  struct Options {
    unsigned io_threads = 0;                                        // 0: the number of CPUs (at least 2)
    std::size_t max_blocking_threads = 512;                         // blocking threads are started on demand
    std::chrono::seconds blocking_idle = std::chrono::seconds(10);  // idle ones then end
    // Called with the signal number after the stop hooks; none: restore the signal's
    // default disposition and raise it again (raise_again).
    std::function<void(int)> final_action{};
  };

  Runtime();
  explicit Runtime(Options options);
  // Stops the I/O threads, lets running blocking work finish, and drops queued work.
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  static Runtime* current();

  boost::asio::io_context& io();

  // Starts a detached task on the I/O threads. An exception escaping it is printed on
  // standard error as "  {what} failed: {reason}" and goes no further.
  void spawn(Async<void> task, std::string what);

  // Blocks the calling thread until stop() is called.
  void wait();
  void stop();

  // SIGINT, SIGTERM and SIGHUP are caught unless the process started with the signal
  // ignored (it then stays ignored). On the first one caught the hooks run in order of
  // registration (an exception from one is swallowed), standard output and error are
  // flushed, and the final action runs, which by default ends the process as that signal
  // would. Should the process still live after it, it exits with status 128 plus the
  // signal number.
  void on_stop_signal(std::function<void(int)> hook) override;

  // Queues work for the blocking pool; false when the pool no longer accepts work.
  bool submit_blocking(std::function<void()> work);

  struct Impl;

 private:
  friend Async<bool> run_blocking(std::function<void()> work);
  std::unique_ptr<Impl> impl_;
};

// Restores the default disposition of the signal and raises it in the process.
void raise_again(int signal_number);

}  // namespace net
