// A value behind a mutex of its own: the shape of every piece of shared mutable state that
// is locked only for a short read or update. `with` runs a function on the value under the
// lock and answers its result; never call it again for the same value from inside `f`.
#pragma once

#include <mutex>
#include <utility>

namespace common {

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}

  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mu_);
    return std::forward<F>(f)(static_cast<const T&>(value_));
  }
  // A copy taken under the lock.
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mu_;
  T value_;  // guarded by mu_
};

}  // namespace common
