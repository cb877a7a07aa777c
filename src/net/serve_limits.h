// The shared limits of one serve call: how many connections are open at once, in all and
// from one peer address, and how many bytes the request bodies being collected hold at
// once, plus the throttle that keeps the
// "limit reached" notes to one line a minute. Internal to the server layer; every member
// may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace net::detail {

// A quantity shared by many holders under a fixed limit. Holders take a Lease and grow or
// shrink what it holds; a lease that would take the total past the limit is refused and
// keeps what it had. A lease gives back what it holds when it ends, whichever thread ends
// it, and may outlive the Budget it came from.
class Budget {
 public:
  explicit Budget(std::size_t limit);

  class Lease {
   public:
    Lease() = default;  // holds nothing and belongs to no budget
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    // Makes this lease hold `amount`. Shrinking always succeeds; growing answers false and
    // changes nothing when the budget has not enough left.
    bool resize(std::size_t amount);
    void release() { resize(0); }
    std::size_t held() const { return held_; }

   private:
    friend class Budget;
    struct State;
    explicit Lease(std::shared_ptr<State> state) : state_(std::move(state)) {}
    bool resize(std::size_t amount, std::size_t ceiling);
    std::shared_ptr<State> state_;  // null: a lease of no budget, which holds nothing
    std::size_t held_ = 0;          // this lease's part of state_->used
  };

  // A lease holding nothing yet.
  Lease lease() const { return Lease(state_); }
  // A lease holding `amount`, or an empty lease when that does not fit. With `beyond`, the
  // total may pass the limit by that much (for a place whose holder is being closed).
  Lease try_take(std::size_t amount, std::size_t beyond = 0) const;

  std::size_t limit() const;
  std::size_t in_use() const;

 private:
  std::shared_ptr<Lease::State> state_;
};

// Holders counted per key (a peer address), each key under the same limit. A lease holds
// one place of its key until it ends, whichever thread ends it, and may outlive the
// counts it came from; a key without holders is forgotten.
class KeyedCounts {
 public:
  explicit KeyedCounts(std::size_t limit);

  class Lease {
   public:
    Lease() = default;  // holds nothing
    Lease(Lease&& other) noexcept = default;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    void release();
    bool held() const { return state_ != nullptr; }

   private:
    friend class KeyedCounts;
    struct State;
    Lease(std::shared_ptr<State> state, std::string key) : state_(std::move(state)), key_(std::move(key)) {}
    std::shared_ptr<State> state_;  // null: holds nothing
    std::string key_;
  };

  // A place for `key`, or an empty lease when the key already holds `limit` places.
  Lease try_take(std::string key) const;
  std::size_t limit() const;
  // Places `key` holds now.
  std::size_t count(const std::string& key) const;

 private:
  std::shared_ptr<Lease::State> state_;
};

// The key under which a peer's connections are counted: an IPv4 address as it is (an
// IPv4-mapped IPv6 address in its IPv4 form), an IPv6 address by its /64 network
// ("2001:db8:0:1::/64"), since one host commonly holds a whole /64; any other text as given.
std::string address_key(std::string_view peer);

// Lets one event through per period: `due(now)` answers true for the first call and then
// for the first call at least `period` after the last one that answered true.
class Throttle {
 public:
  explicit Throttle(std::chrono::steady_clock::duration period) : period_(period) {}
  bool due(std::chrono::steady_clock::time_point now);

 private:
  const std::chrono::steady_clock::duration period_;
  // Steady-clock ticks before which no event is due (the lowest value: the first is due).
  std::atomic<std::int64_t> next_{std::numeric_limits<std::int64_t>::min()};
};

}  // namespace net::detail
