#include "web/path_param.h"

#include "common/hex.h"
#include "common/json_write.h"
#include "common/utf8.h"

namespace web {

std::optional<std::string> decode_path_param(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '%') {
      out.push_back(raw[i]);
      continue;
    }
    if (i + 2 >= raw.size()) return std::nullopt;
    const int hi = hex::digit_value(raw[i + 1]);
    const int lo = hex::digit_value(raw[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  if (!utf8::is_valid(out)) return std::nullopt;
  return out;
}

Response path_param_refusal(std::string_view raw) {
  std::string body = "{\"error\":";
  json_text::append_string(body, "Failed to decode param '" + std::string(raw) + "'");
  body += '}';
  return Response::text(500, std::move(body), "application/json; charset=utf-8");
}

}  // namespace web
