// Runs one coroutine on a runtime's I/O threads and waits for its result on the calling
// (test) thread.
#pragma once

#include <future>
#include <utility>

#include "web/async.h"
#include "web/runtime.h"

namespace test_support {

template <class T>
T run_to_end(web::Runtime& runtime, web::Async<T> task) {
  std::promise<T> promise;
  auto future = promise.get_future();
  auto body = [](web::Async<T> t, std::promise<T>* out) -> web::Async<void> {
    out->set_value(co_await std::move(t));
  };
  runtime.spawn(body(std::move(task), &promise), "test");
  return future.get();
}

inline void run_to_end(web::Runtime& runtime, web::Async<void> task) {
  std::promise<void> promise;
  auto future = promise.get_future();
  auto body = [](web::Async<void> t, std::promise<void>* out) -> web::Async<void> {
    co_await std::move(t);
    out->set_value();
  };
  runtime.spawn(body(std::move(task), &promise), "test");
  future.get();
}

}  // namespace test_support
