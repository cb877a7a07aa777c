// The web UI the program carries (net::BUNDLE): the shell page that boots the
// single-page application, the hashed files under /static/assets/, and the icon.
//
// The handlers take no server state and behave the same on every server kind (dashboard,
// setup wizard, launcher). The entry script and style sheets come from the carried bundler
// manifest, read once per process. Everything here may be called from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_types.h"

namespace net {

inline constexpr std::string_view kHtmlType = "text/html; charset=utf-8";
inline constexpr std::string_view kAssetCacheControl = "public, max-age=31536000, immutable";
inline constexpr std::string_view kIconCacheControl = "public, max-age=0";

struct AssetEntry {
  std::string script_path;               // "/static/" + the entry's "file"
  std::vector<std::string> style_paths;  // "/static/" + each of its "css", in order
};

// The entry of a manifest text (nothing: no manifest): the first record, in ascending byte
// order of the keys, whose "isEntry" is true. A manifest that is not valid UTF-8 or not a
// JSON object gives script "/static/" and no styles.
AssetEntry entry_from_manifest(std::optional<std::string_view> manifest);

// The carried manifest's entry, computed on first use and kept for the process.
const AssetEntry& entry();

// The 14-line shell page for an entry; render_react_shell uses the carried one.
std::string render_shell(const AssetEntry& entry);
std::string render_react_shell();

// `status` with Content-Type "text/html; charset=utf-8" and the text as body.
net::Response express_text(std::uint16_t status, std::string text);

// GET /static/assets/{filename}: `uri` is the request target (a query is ignored). The
// file's brotli or gzip form when the request accepts one (net/content_coding.h), else
// the file itself; the favicon likewise.
net::Response serve_bundled_asset(std::string_view uri, const net::Headers& headers);
// GET /favicon.svg: the carried icon, or 204 when the build has none.
net::Response serve_favicon(const net::Headers& headers);
// GET /favicon.ico: always 204 with an empty body.
net::Response favicon_probe();

}  // namespace net

namespace net {

// GET /: the shell page.
Response dashboard();

}  // namespace net
