/*
 * Runs each scrypt call as a pool task that refers to strings and a result held in the coroutine
 * frame, which is why the passwords are taken by value and the result is read only after the wait.
 */
#include "signin/password_pool.h"

#include <functional>
#include <utility>

#include "common/password.h"

namespace signin {

net::Async<std::optional<std::string>> hash_password_pooled(std::string password) {
  std::optional<std::string> hash;
  std::function<void()> work = [&] { hash = common::hash_password(password); };
  if (!co_await net::run_blocking(std::move(work))) co_return std::nullopt;
  co_return hash;
}

net::Async<bool> verify_password_pooled(std::string password, std::string stored) {
  bool right = false;
  std::function<void()> work = [&] { right = common::verify_password(password, stored); };
  if (!co_await net::run_blocking(std::move(work))) co_return false;
  co_return right;
}

}  // namespace signin
