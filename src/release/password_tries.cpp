/*
 * Adapts the sign-in limiter's PASSWORD counter to PasswordTries, carrying each reservation as a
 * key and generation.
 */
#include "release/password_tries.h"

#include "signin/login_rate_limit.h"

namespace release {

using signin::Counter;

common::Result<PasswordTry, std::string> SignInPasswordTries::reserve(std::string_view key) {
  auto reserved = signin::reserve(Counter::PASSWORD, key, clock_);
  if (auto* refused = std::get_if<std::string>(&reserved)) return std::move(*refused);
  auto& attempt = std::get<signin::PasswordAttempt>(reserved);
  // Both values are copied out before keep consumes the attempt.
  PasswordTry taken{std::string(key), attempt.generation()};
  // The try stays counted until release or clear settles it here.
  std::move(attempt).keep();
  return taken;
}

void SignInPasswordTries::release(const PasswordTry& attempt) {
  // The generation ties the return to the window the try came from.
  signin::release(Counter::PASSWORD, attempt.key, attempt.generation);
}

void SignInPasswordTries::clear(const PasswordTry& attempt) { signin::clear_password_failures(attempt.key); }

PasswordTries& password_tries() {
  // Initialised once even when threads race, and never destroyed, so late callers stay valid.
  static auto* tries = new SignInPasswordTries(common::real_clock());  // lives until the process ends
  return *tries;
}

}  // namespace release
