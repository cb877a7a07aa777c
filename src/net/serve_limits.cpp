/*
 * Keeps the counters behind the server's limits and hands out leases that give their share back
 * when they end. Budget counts one total with an atomic and no lock, while KeyedCounts keeps a map
 * of counts under a mutex. In both, the leases share ownership of the state, so a lease can end
 * after the object it came from. address_key makes the keys for counting peers, and Throttle
 * spaces out events with a single atomic.
 */
#include "net/serve_limits.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

namespace net::detail {

struct Budget::Lease::State {
  explicit State(std::size_t limit) : limit(limit) {}
  const std::size_t limit;
  std::atomic<std::size_t> used{0};  // the sum of every live lease's held_
};

Budget::Budget(std::size_t limit) : state_(std::make_shared<Lease::State>(limit)) {}

std::size_t Budget::limit() const { return state_->limit; }
std::size_t Budget::in_use() const { return state_->used.load(std::memory_order_relaxed); }

Budget::Lease Budget::try_take(std::size_t amount, std::size_t beyond) const {
  Lease lease(state_);
  // On refusal the local lease still holds 0, so its end changes nothing. With limit 100 and
  // `beyond` 1, a total of 101 is accepted.
  if (!lease.resize(amount, state_->limit + beyond)) return Lease();
  return lease;
}

Budget::Lease::Lease(Lease&& other) noexcept : state_(std::move(other.state_)), held_(other.held_) { other.held_ = 0; }

Budget::Lease& Budget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back this lease's amount while state_ still points at the budget it was taken from.
    release();
    state_ = std::move(other.state_);
    held_ = other.held_;
    other.held_ = 0;
  }
  return *this;
}

bool Budget::Lease::resize(std::size_t amount) { return resize(amount, state_ ? state_->limit : 0); }

// held_ is a plain field, so calls on one lease must not overlap; different leases may resize at
// the same time.
bool Budget::Lease::resize(std::size_t amount, std::size_t ceiling) {
  if (!state_) return amount == 0;
  if (amount <= held_) {
    state_->used.fetch_sub(held_ - amount, std::memory_order_relaxed);
    held_ = amount;
    return true;
  }
  const std::size_t more = amount - held_;
  std::size_t used = state_->used.load(std::memory_order_relaxed);
  do {
    // The total can stand above this ceiling after a take with `beyond`, and ceiling - used would
    // then wrap round to a huge number, so that case is tested first. A failed exchange reloads
    // `used`, and the test runs again.
    if (used > ceiling || more > ceiling - used) return false;
  } while (!state_->used.compare_exchange_weak(used, used + more, std::memory_order_relaxed));
  held_ = amount;
  return true;
}

struct KeyedCounts::Lease::State {
  explicit State(std::size_t limit) : limit(limit) {}
  const std::size_t limit;
  std::mutex mu;
  std::unordered_map<std::string, std::size_t> held;  // guarded by mu; no zero counts
};

KeyedCounts::KeyedCounts(std::size_t limit) : state_(std::make_shared<Lease::State>(limit)) {}

std::size_t KeyedCounts::limit() const { return state_->limit; }

std::size_t KeyedCounts::count(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  const auto it = state_->held.find(key);
  return it == state_->held.end() ? 0 : it->second;
}

KeyedCounts::Lease KeyedCounts::try_take(std::string key) const {
  {
    std::lock_guard lock(state_->mu);
    std::size_t& n = state_->held[key];
    if (n >= state_->limit) {
      // The lookup above inserts a missing key with 0; with a limit of 0 it must go again to keep
      // zero counts out of the map.
      if (n == 0) state_->held.erase(key);
      return Lease();
    }
    ++n;
  }
  return Lease(state_, std::move(key));
}

KeyedCounts::Lease& KeyedCounts::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
    key_ = std::move(other.key_);
  }
  return *this;
}

// Dropping state_ makes a second call do nothing, so a place is given back once.
void KeyedCounts::Lease::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    const auto it = state_->held.find(key_);
    if (it != state_->held.end() && --it->second == 0) state_->held.erase(it);
  }
  // Comes after the lock has ended: this may be the last owner, and the mutex must not be
  // destroyed while locked.
  state_.reset();
}

std::string address_key(std::string_view peer) {
  const std::string text(peer);
  in6_addr v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6) != 1) return text;
  char buf[INET6_ADDRSTRLEN] = {};
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    in_addr v4{};
    std::memcpy(&v4, v6.s6_addr + 12, sizeof v4);
    ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return buf;
  }
  // Clears the lower 64 bits, so "2001:db8:0:1::5" and "2001:db8:0:1::9" share one key.
  std::memset(v6.s6_addr + 8, 0, 8);
  ::inet_ntop(AF_INET6, &v6, buf, sizeof buf);
  return std::string(buf) + "/64";
}

bool Throttle::due(std::chrono::steady_clock::time_point now) {
  const std::int64_t ticks = now.time_since_epoch().count();
  const std::int64_t next = ticks + period_.count();
  std::int64_t expected = next_.load(std::memory_order_relaxed);
  // Of several threads arriving together one wins the exchange; the others reload `expected`, find
  // it a period ahead and answer false.
  while (ticks >= expected) {
    if (next_.compare_exchange_weak(expected, next, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace net::detail
