// The shutdown kill: on SIGINT, SIGTERM or SIGHUP every timed process group is killed
// before the server ends by the same signal, so no timed child outlives the server.
//
// Start-up calls kill_timed_tasks_on_shutdown once, from within the asynchronous
// runtime and before anything else installs a signal handler. A signal the process was
// started with ignored gets no listener and stays ignored.
#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>

namespace executor {

// Reads the dispositions of SIGINT, SIGTERM and SIGHUP as the process found them, then
// installs the shutdown task with `raise_again` as its final action. Returns at once.
void kill_timed_tasks_on_shutdown(const boost::asio::any_io_executor& runtime);

// The general form: the three ignored-at-start flags and the action called with the
// signal number after the kill pass. Should the process still live after the action, it
// exits with status 128 plus the signal number.
void kill_timed_tasks_on_shutdown_with(const boost::asio::any_io_executor& runtime,
                                       bool sigint_ignored, bool sigterm_ignored,
                                       bool sighup_ignored, std::function<void(int)> final_action);

// Restores the default disposition of the signal and raises it in the process.
void raise_again(int signal_number);

}  // namespace executor
