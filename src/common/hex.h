// Lower-case hex text of bytes (identifiers, tokens, digests, derived keys), and the
// SHA-256 digest in that form. Pure.
#pragma once

#include <string>
#include <string_view>

namespace hex {

// Two digits per byte, high nibble first.
std::string lower(std::string_view bytes);

// The SHA-256 digest of the bytes as 64 lower-case hex digits.
std::string sha256(std::string_view bytes);

}  // namespace hex
