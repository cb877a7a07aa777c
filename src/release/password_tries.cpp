#include "release/password_tries.h"

#include "web/login_rate_limit.h"

namespace release {

using login_rate_limit::Counter;

common::Result<PasswordTry, std::string> SignInPasswordTries::reserve(std::string_view key) {
  auto reserved = login_rate_limit::reserve(Counter::PASSWORD, key, clock_);
  if (auto* refused = std::get_if<std::string>(&reserved)) return std::move(*refused);
  auto& attempt = std::get<login_rate_limit::PasswordAttempt>(reserved);
  PasswordTry taken{std::string(key), attempt.generation()};
  // The try stays counted until release or clear settles it here.
  std::move(attempt).keep();
  return taken;
}

void SignInPasswordTries::release(const PasswordTry& attempt) {
  login_rate_limit::release(Counter::PASSWORD, attempt.key, attempt.generation);
}

void SignInPasswordTries::clear(const PasswordTry& attempt) { login_rate_limit::clear_password_failures(attempt.key); }

PasswordTries& password_tries() {
  static auto* tries = new SignInPasswordTries(common::real_clock());  // lives until the process ends
  return *tries;
}

}  // namespace release
