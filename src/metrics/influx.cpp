/*
 * Escapes text for InfluxDB line protocol and posts finished lines to the v2 write endpoint. The
 * caller builds the body, using influx_esc on its parts; influx_write sends it unchanged and turns
 * any reply outside 2xx into an error.
 */
#include "metrics/influx.h"

#include <algorithm>

#include "common/js_trim.h"
#include "common/unicode_space.h"
#include "common/utf8.h"
#include "http/http_client.h"

namespace metrics {
namespace {

// The first `n` code points of the text.
std::string_view prefix_chars(std::string_view text, std::size_t n) {
  // Advances by whole code points, so the cut never splits a multi-byte character.
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) (void)common::next_code_point(text, pos);
  return text.substr(0, pos);
}

}  // namespace

std::string influx_esc(std::string_view value) {
  std::string out;
  std::size_t pos = 0;
  while (pos < value.size()) {
    const std::size_t start = pos;
    char32_t c = common::next_code_point(value, pos);
    // A raw line break would end the record, so it becomes an escaped space; "\r\n" gives two.
    if (c == '\r' || c == '\n') {
      out += "\\ ";
      continue;
    }
    if (c == ',' || c == '=' || common::unicode::is_white_space(c)) out += '\\';
    out.append(value.substr(start, pos - start));
  }
  // An odd run of backslashes at the end would escape the separator that follows, so one more is
  // added: one becomes two, while two stay two.
  const auto last = out.find_last_not_of('\\');
  const std::size_t trailing = out.size() - (last == std::string::npos ? 0 : last + 1);
  if (trailing % 2 == 1) out += '\\';
  return out;
}

common::Status influx_write(const config::InfluxDbConfig& settings, std::string_view token, std::string_view body) {
  std::string scheme(common::js_trim(settings.url).substr(0, 8));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (!scheme.starts_with("http://") && !scheme.starts_with("https://")) {
    return common::Error(std::string(kBadUrl));
  }
  // Trailing slashes are dropped so that the path joins with exactly one.
  std::string_view base = settings.url;
  while (base.ends_with('/')) base.remove_suffix(1);
  // With precision=ms, timestamps in the body must be in milliseconds.
  const std::string url = std::string(base) + "/api/v2/write?org=" + http::percent_encode(settings.org) +
                          "&bucket=" + http::percent_encode(settings.bucket) + "&precision=ms";
  const http::Headers headers = {{"Authorization", "Token " + std::string(token)},
                                 {"Content-Type", "text/plain; charset=utf-8"}};
  auto reply = http::request_private("POST", url, headers, body, std::nullopt, kWriteTimeoutSecs);
  if (!reply.ok()) return std::move(reply).error();
  if (reply->status >= 200 && reply->status <= 299) return common::ok_status();
  // Quotes at most 200 characters of the reply; a blank start leaves just the status in the
  // message.
  const std::string_view start = common::unicode::trim(prefix_chars(reply->body, 200));
  std::string text = "InfluxDB returned " + std::to_string(reply->status);
  if (!start.empty()) text += ": " + std::string(start);
  return common::Error(std::move(text));
}

}  // namespace metrics
