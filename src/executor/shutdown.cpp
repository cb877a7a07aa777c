#include "executor/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <boost/asio/signal_set.hpp>

#include "executor/timed.h"

namespace executor {
namespace {

bool ignored_at_start(int signal_number) {
  struct sigaction current {};
  if (::sigaction(signal_number, nullptr, &current) != 0) return false;
  return (current.sa_flags & SA_SIGINFO) == 0 && current.sa_handler == SIG_IGN;
}

}  // namespace

void raise_again(int signal_number) {
  ::signal(signal_number, SIG_DFL);
  ::raise(signal_number);
}

void kill_timed_tasks_on_shutdown(const boost::asio::any_io_executor& runtime) {
  kill_timed_tasks_on_shutdown_with(runtime, ignored_at_start(SIGINT), ignored_at_start(SIGTERM),
                                    ignored_at_start(SIGHUP), raise_again);
}

void kill_timed_tasks_on_shutdown_with(const boost::asio::any_io_executor& runtime,
                                       bool sigint_ignored, bool sigterm_ignored,
                                       bool sighup_ignored, std::function<void(int)> final_action) {
  // The set lives as long as its pending wait; a listener that cannot be added simply
  // never fires, like a signal that was ignored at start.
  auto signals = std::make_shared<boost::asio::signal_set>(runtime);
  boost::system::error_code ignored;
  if (!sigint_ignored) signals->add(SIGINT, ignored);
  if (!sigterm_ignored) signals->add(SIGTERM, ignored);
  if (!sighup_ignored) signals->add(SIGHUP, ignored);
  signals->async_wait([signals, action = std::move(final_action)](
                          const boost::system::error_code& ec, int signal_number) {
    if (ec) return;  // the runtime is going away; nothing to stop
    stop_timed_tasks();
    if (action) action(signal_number);
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(128 + signal_number);
  });
}

}  // namespace executor
