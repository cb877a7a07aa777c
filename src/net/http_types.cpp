/*
 * Implements the header list, kept as a plain vector searched from front to back, and the two
 * factories that build JSON and text answers.
 */
#include "net/http_types.h"

#include <algorithm>

namespace net {

// The new entry goes to the end, even if the name stood earlier. The name must not view a string
// held in this list, because remove runs before it is copied.
void Headers::set(std::string_view name, std::string value) {
  remove(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  items_.erase(
      std::remove_if(items_.begin(), items_.end(), [&](const auto& kv) { return common::iequals(kv.first, name); }),
      items_.end());
}

// The view points into the stored value, so it lasts until the list changes.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& [k, v] : items_) {
    if (common::iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : items_) {
    if (common::iequals(k, name)) out.push_back(v);
  }
  return out;
}

Response Response::json(std::uint16_t status, std::string json_text) {
  Response r;
  r.status = status;
  r.headers.set("content-type", "application/json");
  r.body = std::move(json_text);
  return r;
}

Response Response::text(std::uint16_t status, std::string body, std::string content_type) {
  Response r;
  r.status = status;
  r.headers.set("content-type", std::move(content_type));
  r.body = std::move(body);
  return r;
}

}  // namespace net
