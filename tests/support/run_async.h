// Runs one coroutine on a runtime's I/O threads and waits for its result on the calling
// (test) thread.
#pragma once

#include <future>
#include <utility>

#include "net/async.h"
#include "net/runtime.h"

namespace test_support {

template <class T>
T run_to_end(net::Runtime& runtime, net::Async<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  auto body = [](net::Async<T> t, std::promise<T>* out) -> net::Async<void> { out->set_value(co_await std::move(t)); };
  runtime.spawn(body(std::move(task), &promise), "test");
  return future.get();
}

inline void run_to_end(net::Runtime& runtime, net::Async<void> task) {
  std::promise<void> promise;
  auto future = promise.get_future();
  auto body = [](net::Async<void> t, std::promise<void>* out) -> net::Async<void> {
    co_await std::move(t);
    out->set_value();
  };
  runtime.spawn(body(std::move(task), &promise), "test");
  future.get();
}

}  // namespace test_support
