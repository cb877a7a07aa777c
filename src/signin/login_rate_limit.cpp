/*
 * Counts sign-in tries in fixed windows held in process memory and refuses those above the limit.
 * A route first calls check, which counts the client address, then reserve, which counts the key
 * and returns a PasswordAttempt. How that attempt ends decides the count: clear erases the key's
 * entry, keep leaves the try counted, and destruction without either calls release. Generations
 * tie an attempt to the window it was taken in, so a late release cannot lower the count of a
 * newer one.
 */
#include "signin/login_rate_limit.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <unordered_map>

#include "common/json.h"
#include "net/trusted_proxies.h"

namespace signin {
namespace {

using Steady = common::Clock::SteadyTime;

struct PasswordBucket {
  Steady window_end;
  // Changes whenever the key gets a new window; release compares it before lowering count.
  std::uint64_t generation = 0;
  std::uint32_t count = 0;
};

template <class B>
struct Map {
  std::mutex mutex;
  std::unordered_map<std::string, B> entries;  // guarded by mutex

  // Takes no lock itself: the caller must already hold mutex.
  void prune(Steady now) {
    std::erase_if(entries, [now](const auto& e) { return e.second.window_end <= now; });
  }
};

// Every 256th call (the first included) sweeps out the windows that have ended.
constexpr std::uint64_t kPruneMask = 0xff;

// Shared by both counters and never reset, so a key erased and counted again gets a different
// generation.
std::atomic<std::uint64_t> NEXT_GENERATION{1};
std::atomic<std::uint64_t> RESERVATIONS{0};

ClientWindows& sign_in_clients() {
  static ClientWindows windows(kClientLimit);
  return windows;
}
Map<PasswordBucket>& failures(Counter counter) {
  static Map<PasswordBucket> password;
  static Map<PasswordBucket> login;
  return counter == Counter::PASSWORD ? password : login;
}
std::uint32_t limit_of(Counter counter) { return counter == Counter::PASSWORD ? kPasswordLimit : kLoginLimit; }

std::uint64_t seconds_until(Steady end, Steady now) { return wait_seconds(end - now); }

}  // namespace

// Rounds up: 47,700 ms gives 47 with 700 left over, so 48. Under one millisecond, or a time
// already past, gives 1, so no client is told to retry in 0 s.
std::uint64_t wait_seconds(std::chrono::nanoseconds remaining) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(remaining).count();
  if (ms <= 0) return 1;
  auto secs = static_cast<std::uint64_t>(ms) / 1000;
  if (ms % 1000 != 0) ++secs;
  return secs == 0 ? 1 : secs;
}

std::string rate_limited_body(std::string_view message) {
  common::Json j;
  j["success"] = false;
  j["token"] = nullptr;
  j["user"] = nullptr;
  j["error"] = std::string(message);
  return j.dump();
}

std::optional<std::uint64_t> ClientWindows::take(const std::string& ip, const common::Clock& clock) {
  const Steady now = clock.steady();
  std::lock_guard lock(mutex_);
  if ((calls_++ & kPruneMask) == 0) {
    std::erase_if(windows_, [now](const auto& e) { return e.second.end <= now; });
  }
  auto [it, inserted] = windows_.try_emplace(ip, Window{now + kWindow, 0});
  Window& w = it->second;
  // Sweeps are rare, so an ended window can still be in the map and is restarted here.
  if (now >= w.end) w = Window{now + kWindow, 0};
  // A refused try neither raises the count nor extends the window. With a limit of 5, the sixth
  // try gets the wait.
  if (w.count < limit_) {
    ++w.count;
    return std::nullopt;
  }
  return seconds_until(w.end, now);
}

void ClientWindows::forget(const std::string& ip) {
  std::lock_guard lock(mutex_);
  windows_.erase(ip);
}

std::optional<net::Response> check(std::string_view peer, const net::Headers& headers, const common::Clock& clock) {
  const auto wait = sign_in_clients().take(net::client_ip(peer, headers), clock);
  if (!wait) return std::nullopt;
  net::Response r = net::Response::json(429, rate_limited_body(fmt::format(fmt::runtime(kTooManyAttempts), *wait)));
  r.headers.add("Retry-After", std::to_string(*wait));
  return r;
}

void clear(std::string_view peer, const net::Headers& headers) {
  sign_in_clients().forget(net::client_ip(peer, headers));
}

std::variant<PasswordAttempt, std::string> reserve(Counter counter, std::string_view key, const common::Clock& clock) {
  const Steady now = clock.steady();
  auto& m = failures(counter);
  std::lock_guard lock(m.mutex);
  if ((RESERVATIONS.fetch_add(1) & kPruneMask) == 0) m.prune(now);
  auto it = m.entries.find(std::string(key));
  if (it == m.entries.end()) {
    it = m.entries.emplace(std::string(key), PasswordBucket{now + kWindow, NEXT_GENERATION.fetch_add(1), 0}).first;
  }
  PasswordBucket& b = it->second;
  // The new generation makes attempts still open from the ended window harmless to this one.
  if (now >= b.window_end) b = PasswordBucket{now + kWindow, NEXT_GENERATION.fetch_add(1), 0};
  if (b.count < limit_of(counter)) {
    ++b.count;
    // The temporary is moved into the variant and destroyed while the mutex is still held. Its
    // destructor must not reach release, which would lock the same mutex again.
    return PasswordAttempt(std::string(key), b.generation, counter);
  }
  return fmt::format(fmt::runtime(kTooManyWrongPasswords), seconds_until(b.window_end, now));
}

void release(Counter counter, std::string_view key, std::uint64_t generation) {
  auto& m = failures(counter);
  std::lock_guard lock(m.mutex);
  auto it = m.entries.find(std::string(key));
  if (it == m.entries.end() || it->second.generation != generation) return;
  if (it->second.count > 0) --it->second.count;
}

void clear_password_failures(std::string_view key) {
  for (Counter c : {Counter::PASSWORD, Counter::LOGIN}) {
    auto& m = failures(c);
    std::lock_guard lock(m.mutex);
    m.entries.erase(std::string(key));
  }
}

PasswordAttempt::PasswordAttempt(PasswordAttempt&& other) noexcept
    : key_(std::move(other.key_)), generation_(other.generation_), counter_(other.counter_), settled_(other.settled_) {
  // Hands over the duty to settle; otherwise the moved-from object would give the try back as
  // well.
  other.settled_ = true;
}

PasswordAttempt::~PasswordAttempt() {
  if (!settled_) release(counter_, key_, generation_);
}

void PasswordAttempt::clear() && {
  // Set first, so the destructor does not release a try whose entry is being erased.
  settled_ = true;
  if (counter_ == Counter::PASSWORD) {
    clear_password_failures(key_);
    return;
  }
  auto& m = failures(Counter::LOGIN);
  std::lock_guard lock(m.mutex);
  m.entries.erase(key_);
}

void PasswordAttempt::keep() && { settled_ = true; }

}  // namespace signin
