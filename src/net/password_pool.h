// Password hashing and verification on the blocking pool, so that a burst of sign-ins
// (each scrypt derivation takes 16 MiB and tens of milliseconds) never holds an I/O
// thread and never stalls other requests. Callable from any handler coroutine.
#pragma once

#include <optional>
#include <string>

#include "net/async.h"

namespace net {

// common::hash_password of the password; nothing when the pool task failed.
Async<std::optional<std::string>> hash_password_pooled(std::string password);
// common::verify_password; false when the pool task failed.
Async<bool> verify_password_pooled(std::string password, std::string stored);

}  // namespace net
