#include "net/path_param.h"

#include "common/hex.h"
#include "common/json_write.h"
#include "common/utf8.h"

namespace net {

std::optional<std::string> decode_path_param(std::string_view raw) {
  auto out = common::hex::percent_decode(raw);
  if (!out || !common::is_valid(*out)) return std::nullopt;
  return out;
}

std::string path_param_error(std::string_view raw) { return "Failed to decode param '" + std::string(raw) + "'"; }

Response path_param_refusal(std::string_view raw) {
  std::string body = "{\"error\":";
  common::append_string(body, path_param_error(raw));
  body += '}';
  return Response::text(500, std::move(body), std::string(kJsonUtf8Type));
}

}  // namespace net
