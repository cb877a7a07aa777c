// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base64 {

std::string encode(std::string_view bytes);

// Strict: whole quads, "=" only as canonical padding at the end (the bits it leaves unused
// must be zero), nothing outside the alphabet, no white space. Nothing on any other text.
std::optional<std::string> decode_strict(std::string_view text);

}  // namespace base64
