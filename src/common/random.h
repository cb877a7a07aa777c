// The program's one source of random bytes: the operating system's (getrandom, with
// /dev/urandom where that call is missing). Used for keys, nonces, salts, tokens,
// identifiers and certificate serial numbers. Thread-safe.
//
// There is no failure result: a machine without a working random source cannot run this
// program safely, so a failure prints "  FATAL: the system random source failed: <why>"
// on standard error and aborts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace common::random_source {

void fill(std::span<std::uint8_t> out);
std::string bytes(std::size_t count);
// common::hex::lower(bytes(count)): 2 * count lower-case hex digits.
std::string hex(std::size_t count);

}  // namespace common::random_source
