/*
 * Tests bytes against explicit ASCII ranges, so the locale has no say: `_A1` passes, `1A` and
 * `A-B` fail.
 */
#include "executor/env_key.h"

namespace executor {

bool is_valid_env_key(std::string_view key) {
  if (key.empty() || (key.front() >= '0' && key.front() <= '9')) return false;
  for (const char c : key) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '_') return false;
  }
  return true;
}

}  // namespace executor
