// Bytes from the operating system's random source, and their lower-case hex text. Used for
// identifiers, salts and tokens. Thread-safe. There is no failure result: a machine
// without a working random source cannot run this program safely, so it aborts.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace auth {

std::string os_random_bytes(std::size_t count);
std::string hex_lower(std::string_view bytes);
// hex_lower(os_random_bytes(count)): 2 * count digits.
std::string random_hex(std::size_t count);

}  // namespace auth
