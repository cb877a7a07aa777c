/*
 * Turns the text of a vault reference into mount, path, field and version, and builds the read URL
 * from them. Reference::parse rejects locations that could point outside the mount's data tree,
 * and read_url then encodes the parts segment by segment. VaultClient uses that URL both for the
 * request and as its cache key.
 */
#include "secrets/vault_reference.h"

#include <charconv>
#include <limits>

#include "common/js_number.h"
#include "common/json_write.h"
#include "http/http_client.h"

namespace secrets {
namespace {

constexpr std::string_view kScheme = "vault://";
constexpr std::string_view kVersionMark = "?version=";

std::string json_string(std::string_view text) {
  std::string out;
  common::append_string(out, text);
  return out;
}

// True for a segment or character that would let a reference leave its mount's data
// tree, or reach a URL other than the one it names.
bool unsafe_location(std::string_view part) {
  // Only whole segments count, so "a/../b" is refused while "a..b" passes.
  std::size_t start = 0;
  for (;;) {
    const auto slash = part.find('/', start);
    const auto seg = part.substr(start, slash == std::string_view::npos ? part.npos : slash - start);
    if (seg == "." || seg == "..") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  for (const char c : part) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '?' || c == '#' || c == '\\' || u < 0x20 || u == 0x7F) return true;
  }
  return false;
}

// The digits read as a double and written back the way JavaScript writes numbers.
std::string normalise_version(std::string_view digits) {
  double value = 0;
  const auto result = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // from_chars leaves the value unchanged when the number is out of range, so without this line an
  // overlong version would turn into 0.
  if (result.ec == std::errc::result_out_of_range) value = std::numeric_limits<double>::infinity();
  return common::js_number_string(value);
}

}  // namespace

// Numbers, booleans, nulls and nested values are dropped, and anything but an object gives an
// empty map.
FieldMap string_members(const common::Json& object) {
  FieldMap out;
  if (!object.is_object()) return out;
  for (const auto& [key, value] : object.items()) {
    if (value.is_string()) out[key] = value.get<std::string>();
  }
  return out;
}

common::Result<Reference> Reference::parse(std::string_view text) {
  if (text.substr(0, kScheme.size()) != kScheme) return common::Error(std::string(kNeedsPrefix));
  std::string_view body = text.substr(kScheme.size());
  Reference ref;

  if (const auto mark = body.find(kVersionMark); mark != std::string_view::npos) {
    const std::string_view digits = body.substr(mark + kVersionMark.size());
    bool numeric = !digits.empty();
    for (const char c : digits) numeric = numeric && c >= '0' && c <= '9';
    if (!numeric) return common::Error("version must be a number, got " + json_string(digits));
    ref.version = normalise_version(digits);
    body = body.substr(0, mark);
  }

  if (const auto hash = body.find('#'); hash != std::string_view::npos) {
    const std::string_view field = body.substr(hash + 1);
    if (!field.empty()) ref.field = std::string(field);
    body = body.substr(0, hash);
  }

  const auto slash = body.find('/');
  // Refuses "kv", "/app" and "kv/", so both mount and path are non-empty from here on.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == body.size()) {
    return common::Error(std::string(kNeedsMountAndPath));
  }
  ref.mount = std::string(body.substr(0, slash));
  ref.path = std::string(body.substr(slash + 1));
  if (unsafe_location(ref.mount) || unsafe_location(ref.path)) {
    return common::Error(
        "A vault reference's mount and path may not hold \".\" or \"..\" segments, \"?\", "
        "\"#\", backslashes or control characters: " +
        json_string(body));
  }
  return ref;
}

// Trailing slashes are dropped so that exactly one stands before "v1".
std::string api_base(std::string_view addr) {
  while (!addr.empty() && addr.back() == '/') addr.remove_suffix(1);
  std::string out(addr);
  out += "/v1/";
  return out;
}

// Encodes each segment on its own, because the slashes between them must stay separators. Empty
// segments are kept, so "a//b" keeps both slashes.
std::string encode_segments(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    out += http::percent_encode(path.substr(start, slash == std::string_view::npos ? path.npos : slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

// The field is not part of the URL, so one cached read serves every field of the secret.
std::string Reference::read_url(std::string_view addr) const {
  std::string url = api_base(addr);
  url += encode_segments(mount);
  url += "/data/";
  url += encode_segments(path);
  if (version) {
    url += kVersionMark;
    url += *version;
  }
  return url;
}

}  // namespace secrets
