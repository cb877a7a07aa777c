// Lower-case hex text of bytes (identifiers, tokens, digests, derived keys). Pure.
#pragma once

#include <string>
#include <string_view>

namespace hex {

// Two digits per byte, high nibble first.
std::string lower(std::string_view bytes);

// The value of one hex digit (either case), or -1 for any other character.
int digit_value(char c);

}  // namespace hex
