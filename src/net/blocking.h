// `net::on_blocking_pool`: the way handlers run blocking work (files, SQLite, child
// processes, hashing, outside services) without holding an I/O thread.
#pragma once

#include <concepts>
#include <optional>
#include <type_traits>
#include <utility>

#include "net/async.h"
#include "net/refusal.h"

namespace net {

// Runs `work` on the blocking pool and answers its own result. When the pool task fails
// (the work threw, or the runtime no longer accepts work) the answer is the bare-status
// refusal 500, which answers {"error": "Internal server error"} with a `Failed` marker.
// The result type must be constructible from a Refusal (a handler's OrRefusal<T>) or
// from a Response. Pass a named lambda (`co_await on_blocking_pool(std::move(work))`):
// g++ 12 destroys a capturing lambda twice when it is a temporary of a co_await expression.
template <class F>
requires std::constructible_from<std::invoke_result_t<F&>, Refusal> ||
    std::constructible_from<std::invoke_result_t<F&>, Response>
        Async<std::invoke_result_t<F&>> on_blocking_pool(F work) {
  using R = std::invoke_result_t<F&>;
  std::optional<R> out;
  std::function<void()> job = [&] { out.emplace(work()); };
  const bool ok = co_await run_blocking(std::move(job));
  if (ok && out) co_return std::move(*out);
  if constexpr (std::constructible_from<R, Refusal>) {
    co_return R(Refusal::status(500));
  } else {
    co_return R(Refusal::status(500).to_response());
  }
}

}  // namespace net
