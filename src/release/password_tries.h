// The limit on wrong passwords re-entered to sign or reject a release: at most five tries
// per user name in a fixed window of 60 seconds that opens with the first try after the
// previous window ended. A try is reserved before the password is checked and settled by
// the outcome: a right password forgets the name's failures (`clear`), a wrong one stays
// counted (nothing to call), and a try that ended before any password was compared is
// given back (`release`, which changes nothing once its window has been renewed).
//
// `PasswordTries` is the seam to the limiter; `SignInPasswordTries` counts in the sign-in
// limiter's PASSWORD counter (signin/login_rate_limit.h), which the own password change
// shares, and a right password also forgets the name's sign-in failures. The
// process-wide instance is `password_tries()`. Implementations are thread-safe and hold
// no lock while a password is verified.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/error.h"

namespace release {

// One reserved try: the name it counts against and the window it was taken in.
struct PasswordTry {
  std::string key;
  std::uint64_t generation = 0;
};

class PasswordTries {
 public:
  virtual ~PasswordTries() = default;
  // A try, or the message "Too many wrong passwords. Try again in {}s." with the whole
  // seconds left in the window (rounded up, at least 1); a refused try is not counted.
  virtual common::Result<PasswordTry, std::string> reserve(std::string_view key) = 0;
  // Gives the try back if its window is still the key's current one.
  virtual void release(const PasswordTry& attempt) = 0;
  // The password was right: forgets the key's failures.
  virtual void clear(const PasswordTry& attempt) = 0;
};

class SignInPasswordTries final : public PasswordTries {
 public:
  explicit SignInPasswordTries(const common::Clock& clock) : clock_(clock) {}
  common::Result<PasswordTry, std::string> reserve(std::string_view key) override;
  void release(const PasswordTry& attempt) override;
  void clear(const PasswordTry& attempt) override;

 private:
  const common::Clock& clock_;
};

// The process-wide limiter of password re-entry (on the real clock).
PasswordTries& password_tries();

}  // namespace release
