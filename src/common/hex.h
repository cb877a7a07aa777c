// Lower-case hex text of bytes (identifiers, tokens, digests, derived keys), and the
// percent escapes of URL parts. Pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::hex {

// Two digits per byte, high nibble first.
std::string lower(std::string_view bytes);

// 0..15 for a hex digit of either case, -1 for any other character.
int digit_value(char c);

// "%XX" becomes the byte; every other byte, "+" included, stays. A "%" without two hex
// digits after it: nothing.
std::optional<std::string> percent_decode(std::string_view raw);
// The SHA-256 digest of the bytes, as lower-case hex.
std::string sha256(std::string_view bytes);

}  // namespace common::hex
