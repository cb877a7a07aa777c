// Password hashing and verification on net's blocking pool, so that a burst of sign-ins
// (each scrypt derivation takes 16 MiB and tens of milliseconds) never holds an I/O
// thread and never stalls other requests. Callable from any handler coroutine.
#pragma once

#include <optional>
#include <string>

#include "net/async.h"

namespace signin {

// common::hash_password of the password; nothing when the pool task failed.
net::Async<std::optional<std::string>> hash_password_pooled(std::string password);
// common::verify_password; false when the pool task failed.
net::Async<bool> verify_password_pooled(std::string password, std::string stored);

}  // namespace signin
