// `login_rate_limit`: the process-wide throttles of password guessing, shared by every
// dashboard server, the launcher and the release sign-off of the process.
//
// Two independent kinds of limit, both in memory (a restart forgets every count), both in
// fixed windows of 60 s on the monotonic clock that open with the first try:
// - per client address (`check` / `clear`): 5 tries of the password sign-in route;
// - per key, a user name (`reserve`), in two counters: LOGIN (30 tries) for password
//   sign-in and PASSWORD (5 tries) for the re-entry of one's own password.
//
// A per-key try is reserved before the password is compared and settled afterwards by
// exactly one of PasswordAttempt::clear (right: the key's failures are forgotten),
// PasswordAttempt::keep (wrong: the try stays counted), or dropping the attempt unsettled
// (no comparison was made: the try is given back, unless its window was renewed since).
//
// The client address is the one net::client_ip finds behind the trusted proxies.
//
// Any thread. Each of the three maps has its own mutex, held only for one map operation
// and never while a password is verified. The clock parameters exist for tests.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>

#include "common/clock.h"
#include "net/http_types.h"

namespace signin {

inline constexpr std::uint32_t kClientLimit = 5;
inline constexpr std::uint32_t kLoginLimit = 30;
inline constexpr std::uint32_t kPasswordLimit = 5;
inline constexpr std::chrono::seconds kWindow{60};
inline constexpr std::string_view kTooManyAttempts = "Too many login attempts. Try again in {}s.";
inline constexpr std::string_view kTooManyWrongPasswords = "Too many wrong passwords. Try again in {}s.";

enum class Counter { PASSWORD, LOGIN };

// Whole seconds until `remaining` has passed: a started second counts whole, at least 1.
std::uint64_t wait_seconds(std::chrono::nanoseconds remaining);

// {"success": false, "token": null, "user": null, "error": message}: the shape of every
// refused sign-in answer.
std::string rate_limited_body(std::string_view message);

// Tries per client address in fixed windows of kWindow with `limit` tries each. Sign-in
// has one; the webhook keeps its own. Any thread; the mutex is held for one map step.
class ClientWindows {
 public:
  explicit ClientWindows(std::uint32_t limit) : limit_(limit) {}
  // Counts one try of `ip`, or answers the whole seconds until its window ends.
  std::optional<std::uint64_t> take(const std::string& ip, const common::Clock& clock = common::real_clock());
  void forget(const std::string& ip);

 private:
  struct Window {
    common::Clock::SteadyTime end;
    std::uint32_t count = 0;
  };
  std::uint32_t limit_;
  std::mutex mutex_;
  std::unordered_map<std::string, Window> windows_;  // guarded by mutex_
  std::uint64_t calls_ = 0;                          // guarded by mutex_
};

// Counts one try for the client address, or answers the complete 429 response to send
// instead (Retry-After and the message carry the same number of seconds).
std::optional<net::Response> check(std::string_view peer, const net::Headers& headers,
                                   const common::Clock& clock = common::real_clock());
// Forgets the client address's window (after a successful sign-in).
void clear(std::string_view peer, const net::Headers& headers);

// One reserved per-key try. Movable, not copyable; settled exactly once.
class PasswordAttempt {
 public:
  PasswordAttempt(std::string key, std::uint64_t generation, Counter counter)
      : key_(std::move(key)), generation_(generation), counter_(counter) {}
  PasswordAttempt(PasswordAttempt&& other) noexcept;
  PasswordAttempt& operator=(PasswordAttempt&&) = delete;
  PasswordAttempt(const PasswordAttempt&) = delete;
  PasswordAttempt& operator=(const PasswordAttempt&) = delete;
  ~PasswordAttempt();

  // The window the try was taken in (for release).
  std::uint64_t generation() const { return generation_; }
  // The password was right: LOGIN forgets the key's LOGIN failures; PASSWORD forgets
  // the key in both counters.
  void clear() &&;
  // The password was wrong: the try stays counted.
  void keep() &&;

 private:
  std::string key_;
  std::uint64_t generation_;
  Counter counter_;
  bool settled_ = false;
};

// A reserved try, or the message "Too many wrong passwords. Try again in {}s." (the
// caller answers 429 with it). The key is compared byte for byte.
std::variant<PasswordAttempt, std::string> reserve(Counter counter, std::string_view key,
                                                   const common::Clock& clock = common::real_clock());
// Gives back one try reserved in the window of `generation`; a later window is untouched.
void release(Counter counter, std::string_view key, std::uint64_t generation);
// Forgets the key in the PASSWORD counter, then in the LOGIN counter.
void clear_password_failures(std::string_view key);

}  // namespace signin
