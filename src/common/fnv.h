// The 64-bit FNV-1a hash of a text's bytes, which names the per-project folders and docker
// names (short, stable and the same on every host), and the last name of a path text as
// those names take it. Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace common {

inline constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
inline constexpr std::uint64_t kPrime = 0x100000001b3ULL;

// Feeds more bytes into a hash state (kOffsetBasis to begin with).
inline std::uint64_t extend(std::uint64_t h, std::string_view bytes, std::uint64_t prime = kPrime) {
  for (const unsigned char b : bytes) {
    h ^= b;
    h *= prime;
  }
  return h;
}

inline std::uint64_t fnv1a64(std::string_view bytes, std::uint64_t prime = kPrime) {
  return extend(kOffsetBasis, bytes, prime);
}

// The last normal component of a "/"-separated path text, as a path library that ignores
// trailing separators and "." components sees it; nothing when there is none (the root,
// an empty text) or the path ends in "..".
std::optional<std::string> last_component(std::string_view text);

}  // namespace common
