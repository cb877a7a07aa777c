// Path parameters as the handlers take them: percent-decoded, valid UTF-8, and the one
// answer for a segment that cannot be decoded. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "net/http_types.h"

namespace net {

// "%XX" becomes the byte; every other byte, "+" included, stays. Nothing when a "%" lacks
// two hex digits after it or the bytes are not valid UTF-8.
std::optional<std::string> decode_path_param(std::string_view raw);

// "Failed to decode param '<raw>'": the refusal text of a parameter that does not decode.
std::string path_param_error(std::string_view raw);
// 500 {"error": path_param_error(raw)}.
Response path_param_refusal(std::string_view raw);

}  // namespace net
