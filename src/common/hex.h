// Lower-case hex text of bytes (identifiers, tokens, digests, derived keys). Pure.
#pragma once

#include <string>
#include <string_view>

namespace hex {

// Two digits per byte, high nibble first.
std::string lower(std::string_view bytes);

// The SHA-256 digest of the bytes, as lower-case hex.
std::string sha256(std::string_view bytes);

}  // namespace hex
