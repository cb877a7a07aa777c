#include "release/password_tries.h"

namespace release {

common::Result<PasswordTry, std::string> WindowedPasswordTries::reserve(std::string_view key) {
  const auto now = clock_.steady();
  std::lock_guard guard(mutex_);
  if ((reservations_++ & 0xFF) == 0) {
    std::erase_if(windows_, [&](const auto& entry) { return entry.second.end <= now; });
  }
  auto it = windows_.find(key);
  if (it == windows_.end()) it = windows_.emplace(std::string(key), Window{}).first;
  Window& w = it->second;
  if (w.generation == 0 || now >= w.end) w = Window{now + kPasswordWindow, next_generation_++, 0};
  if (w.count < kPasswordTriesPerWindow) {
    ++w.count;
    return PasswordTry{std::string(key), w.generation};
  }
  const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(w.end - now).count();
  const auto secs = std::max<long long>(1, (left_ms + 999) / 1000);
  return "Too many wrong passwords. Try again in " + std::to_string(secs) + "s.";
}

void WindowedPasswordTries::release(const PasswordTry& attempt) {
  std::lock_guard guard(mutex_);
  const auto it = windows_.find(attempt.key);
  if (it != windows_.end() && it->second.generation == attempt.generation && it->second.count > 0) {
    --it->second.count;
  }
}

void WindowedPasswordTries::clear(const PasswordTry& attempt) {
  std::lock_guard guard(mutex_);
  windows_.erase(attempt.key);
}

PasswordTries& password_tries() {
  static auto* tries = new WindowedPasswordTries(common::real_clock());  // lives until the process ends
  return *tries;
}

}  // namespace release
