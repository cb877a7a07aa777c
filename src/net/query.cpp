#include "net/query.h"

#include <limits>
#include <set>

#include "common/hex.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "net/lenient_fields.h"

namespace net {
namespace query_pairs {

std::string decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && common::hex::digit_value(text[i + 1]) >= 0 &&
               common::hex::digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(common::hex::digit_value(text[i + 1]) * 16 + common::hex::digit_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return common::is_valid(bytes) ? bytes : common::decode_lossy(bytes);
}

std::vector<std::pair<std::string, std::string>> split(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  for (std::size_t piece = 0; piece < kMaxQueryPieces && start <= query.size(); ++piece) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view part = query.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode(part), std::string());
    } else {
      pairs.emplace_back(decode(part.substr(0, eq)), decode(part.substr(eq + 1)));
    }
  }
  return pairs;
}

}  // namespace query_pairs

common::Json query_object(std::string_view query) {
  common::Json object = common::Json::object();
  std::set<std::string> repeated;
  for (auto& [key, value] : net::query_pairs::split(query)) {
    if (object.contains(key)) repeated.insert(key);
    object[key] = std::move(value);
  }
  for (const auto& key : repeated) object.erase(key);
  return object;
}

std::int64_t query_int(const std::optional<std::string>& value, std::int64_t fallback) {
  if (!value) return fallback;
  // parseInt's reading; no digits and a zero both fall back.
  const auto n = js_parse_int(*value);
  if (!n || *n == 0) return fallback;
  return *n;
}

}  // namespace net

common::Result<net::RefreshQuery> common::Decoder<net::RefreshQuery>::decode(const common::Json& v, const Context& cx,
                                                                             const std::string& path) {
  auto o = common::Object::open(v, "RefreshQuery", cx, path);
  if (!o.ok()) return std::move(o).error();
  auto refresh = o->optional<std::string>("refresh");
  if (!refresh.ok()) return std::move(refresh).error();
  return net::RefreshQuery{std::move(refresh).value()};
}
