// The async vocabulary of the server: every handler and background task is an
// `net::Async<T>` coroutine (co_await / co_return) running on the I/O threads of the
// process's `net::Runtime`. Blocking work (files, SQLite, child processes, hashing) never
// runs there: it goes to the blocking pool through `net::on_blocking_pool`, and the
// coroutine waits without holding its thread.
//
// This header is deliberately light (only the coroutine type of the I/O library); the
// machinery lives in runtime.cpp.
#pragma once

// g++ 12 reports the I/O library's coroutine frames (allocated by its own operator new,
// freed by its matching operator delete) as mismatched once they are inlined: a false
// positive of that compiler in every file that runs coroutines.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

namespace net {

template <class T>
using Async = boost::asio::awaitable<T>;

// Runs `work` on the runtime's blocking pool and resumes the caller on its own executor.
// Answers false when the work threw (the exception is logged on standard error) or when
// no runtime accepts work (none exists, or it is shutting down); the work then did not
// finish.
Async<bool> run_blocking(std::function<void()> work);

// Runs the coroutine that `make` starts on a thread of the blocking pool, from its first
// line to its last (it gets an executor of its own there; what it awaits completes there
// too), and resumes the caller on its own executor. Answers false when the coroutine threw
// (logged on standard error) or when no runtime accepts work.
Async<bool> run_on_blocking_pool(std::function<Async<void>()> make);

// True on a thread of the blocking pool (so work that may block can be asserted to be
// off the I/O threads).
bool on_blocking_pool_thread();

// Suspends the calling coroutine for the duration.
Async<void> sleep_for(std::chrono::steady_clock::duration duration);

}  // namespace net
