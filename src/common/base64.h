// Standard base64 (RFC 4648 alphabet with "+" and "/", "=" padding) and unpadded
// base64url. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::base64 {

std::string encode(std::string_view bytes);

// Strict: whole quads, "=" only as canonical padding at the end (the bits it leaves unused
// must be zero), nothing outside the alphabet, no white space. Nothing on any other text.
std::optional<std::string> decode_strict(std::string_view text);

// Unpadded base64url (RFC 4648 section 5: "-" and "_" in place of "+" and "/", no "="), as
// JSON Web Tokens use it.
std::string encode_url(std::string_view bytes);
// Strict in the same way: no padding, nothing outside the url alphabet, unused bits zero.
std::optional<std::string> decode_url_strict(std::string_view text);

}  // namespace common::base64
