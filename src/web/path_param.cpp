/*
 * Percent-decodes a path parameter, or builds the JSON answer refusing it.
 */
#include "web/path_param.h"

#include "common/hex.h"
#include "common/json_write.h"
#include "common/utf8.h"

namespace web {

std::optional<std::string> decode_path_param(std::string_view raw) {
  auto out = hex::percent_decode(raw);
  // Well-formed escapes can still give bad text: %FF decodes to a byte UTF-8 never uses.
  if (!out || !utf8::is_valid(*out)) return std::nullopt;
  return out;
}

Response path_param_refusal(std::string_view raw) {
  std::string body = "{\"error\":";
  json_text::append_string(body, "Failed to decode param '" + std::string(raw) + "'");
  body += '}';
  return Response::text(500, std::move(body), "application/json; charset=utf-8");
}

}  // namespace web
