/*
 * Answers requests for the web UI from the files in BUNDLE. For an asset, the name is cut from the
 * URI, decoded, checked and looked up; send_carried then picks a compressed or plain form and
 * hands it to send_file. For the shell page, entry() reads the manifest and render_shell writes
 * the HTML around its paths. Two values are built on first use and then shared read-only by all
 * threads: the manifest's entry and the memory-file image of the carried bytes.
 */
#include "net/static_assets.h"

#include <sys/mman.h>
#include <unistd.h>

#include "common/hex.h"

#include <algorithm>
#include <cerrno>
#include <unordered_map>
#include <utility>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/utf8.h"
#include "net/bundle.h"
#include "net/content_coding.h"
#include "net/path_param.h"
#include "net/refusal.h"
#include "net/send_file.h"
#include "net/served_file_type.h"

namespace net {
namespace {

constexpr std::string_view kAssetPrefix = "/static/assets/";
constexpr std::string_view kInvalidFilename = "invalid filename";
constexpr std::string_view kNotFound = "not found";
constexpr std::string_view kIconPath = "/favicon.svg";

// Has to see the decoded name: an encoded "%2F" is by then a "/" and fails here. "." and ".."
// consist of allowed characters and pass, so the caller tests for them itself.
bool allowed_name(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
           c == '_';
  });
}

// Every form of every carried file, written once into an anonymous memory file, so that a
// plain connection can hand the kernel the bytes of an answer without copying them
// (net::FileSpan). Made on first use; never closed. Without memory files, no spans.
class CarriedImage {
 public:
  static const CarriedImage& get() {
    static const CarriedImage kImage;
    return kImage;
  }

  // Where `form` (the bytes of one form of a carried file) lies in the image.
  std::optional<net::FileSpan> span(std::string_view form) const {
    if (fd_ < 0 || form.empty()) return std::nullopt;
    // The lookup goes by address and not by content, so `form` must be the very view held by
    // BUNDLE. A copy with equal bytes finds nothing.
    const auto it = offsets_.find(form.data());
    if (it == offsets_.end()) return std::nullopt;
    return net::FileSpan{fd_, it->second};
  }

 private:
  // Lays the forms end to end, with `at` as the running offset: forms of 100, 40 and 30 bytes
  // start at 0, 100 and 140.
  CarriedImage() {
    const int fd = ::memfd_create("ombrix-ui", MFD_CLOEXEC);
    if (fd < 0) return;
    std::int64_t at = 0;
    for (const BundleFile& file : BUNDLE.files()) {
      for (const std::string_view form : {file.bytes, file.gzip, file.brotli}) {
        if (form.empty()) continue;
        if (!write_all(fd, form)) {
          ::close(fd);
          // After a failed write fd_ is still -1, so span() answers nothing and files go out
          // without a span.
          offsets_.clear();
          return;
        }
        offsets_.emplace(form.data(), at);
        at += static_cast<std::int64_t>(form.size());
      }
    }
    // Set last, so a valid descriptor means that every form was written and has its offset.
    fd_ = fd;
  }

  // write() may take fewer bytes than asked, so the rest is offered again. An interrupted call is
  // repeated; a result of 0 counts as failure, which keeps the loop from spinning.
  static bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  std::unordered_map<const char*, std::int64_t> offsets_;
};

// A carried file in the form the request prefers. "Vary: Accept-Encoding" goes on answers
// to a request that names codings, for a file that has more than one form; a request
// without Accept-Encoding gets the file as it is, with the headers it always had.
net::Response send_carried(const net::Headers& headers, const BundleFile& file, std::string_view type,
                           std::string_view cache_control) {
  const bool forms = !file.gzip.empty() || !file.brotli.empty();
  // The two flags say which forms this file has, so that a coding is weighed only against forms
  // that exist.
  const net::Coding coding = net::preferred_coding(headers, !file.gzip.empty(), !file.brotli.empty());
  std::string_view bytes = file.bytes;
  if (coding == net::Coding::kGzip) bytes = file.gzip;
  if (coding == net::Coding::kBrotli) bytes = file.brotli;
  const Encoded encoded{coding, forms && headers.has("accept-encoding")};
  return send_file(headers, net::SharedBytes{nullptr, bytes, CarriedImage::get().span(bytes)}, BUNDLE.modified_ms(),
                   type, cache_control, encoded);
}

}  // namespace

// Starts from "/static/" and adds to it, so each early return still gives a usable AssetEntry. A
// record with "file": "assets/a.js" gives "/static/assets/a.js".
AssetEntry entry_from_manifest(std::optional<std::string_view> manifest) {
  AssetEntry out;
  out.script_path = "/static/";
  if (!manifest || !common::is_valid(*manifest)) return out;
  auto parsed = common::parse(*manifest);
  if (!parsed.ok() || !parsed->is_object()) return out;

  // Holds views and pointers into `parsed`, which therefore has to live until the loop is done.
  // Sorting makes the choice independent of the order in which the parsed object yields its keys.
  std::vector<std::pair<std::string_view, const common::Json*>> records;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) records.emplace_back(it.key(), &it.value());
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [key, record] : records) {
    if (!record->is_object()) continue;
    auto is_entry = record->find("isEntry");
    // Only a real boolean counts: a record whose "isEntry" is 1 or "true" is passed over.
    if (is_entry == record->end() || !is_entry->is_boolean() || !is_entry->get<bool>()) continue;
    if (auto file = record->find("file"); file != record->end() && file->is_string()) {
      out.script_path += file->get<std::string>();
    }
    if (auto css = record->find("css"); css != record->end() && css->is_array()) {
      for (const auto& item : *css) {
        if (item.is_string()) out.style_paths.push_back("/static/" + item.get<std::string>());
      }
    }
    // The first entry decides even if it has no usable "file"; the script path then stays
    // "/static/".
    break;
  }
  return out;
}

const AssetEntry& entry() {
  // A function-local static: initialised exactly once, concurrent first callers wait.
  static const AssetEntry kEntry = [] {
    const BundleFile* manifest = BUNDLE.find(".vite/manifest.json");
    return entry_from_manifest(manifest ? std::optional<std::string_view>(manifest->bytes) : std::nullopt);
  }();
  return kEntry;
}

std::string render_shell(const AssetEntry& e) {
  std::string styles;
  for (const std::string& path : e.style_paths) {
    // Each further style sheet takes a line of its own, indented like the first: two sheets make
    // the page 15 lines long. With none, the line holds just its indent, so the count stays at 14.
    if (!styles.empty()) styles += "\n  ";
    styles += "<link rel=\"stylesheet\" href=\"" + path + "\">";
  }
  std::string page;
  page += "<!doctype html>\n";
  page += "<html lang=\"en\">\n";
  page += "<head>\n";
  page += "  <meta charset=\"UTF-8\" />\n";
  page += "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n";
  page += "  <link rel=\"icon\" type=\"image/svg+xml\" href=\"" + std::string(kIconPath) + "\" />\n";
  page += "  <title>ombrix</title>\n";
  page += "  " + styles + "\n";
  page += "</head>\n";
  page += "<body>\n";
  page += "  <div id=\"root\"></div>\n";
  page += "  <script type=\"module\" src=\"" + e.script_path + "\"></script>\n";
  page += "</body>\n";
  page += "</html>";
  return page;
}

std::string render_react_shell() { return render_shell(entry()); }

net::Response express_text(std::uint16_t status, std::string text) {
  return net::Response::text(status, std::move(text), std::string(kHtmlType));
}

net::Response serve_bundled_asset(std::string_view uri, const net::Headers& headers) {
  std::string_view path = uri.substr(0, uri.find('?'));
  std::string_view raw;
  // Without the prefix `raw` stays empty, and an empty name is refused by allowed_name further
  // down.
  if (path.size() >= kAssetPrefix.size() && path.substr(0, kAssetPrefix.size()) == kAssetPrefix) {
    raw = path.substr(kAssetPrefix.size());
  }
  std::optional<std::string> name = net::decode_path_param(raw);
  if (!name) return net::path_param_refusal(raw);
  if (!allowed_name(*name)) return express_text(400, std::string(kInvalidFilename));
  // The marker is turned into the not-found page by shape_answer, so these two names look like a
  // path that has no route.
  if (*name == "." || *name == "..") return net::next_route();
  // Keys in BUNDLE have no leading slash and no "/static": "/static/assets/app.js?v=1" is looked
  // up as "assets/app.js".
  const BundleFile* file = BUNDLE.find("assets/" + *name);
  if (file == nullptr) return express_text(404, std::string(kNotFound));
  return send_carried(headers, *file, served_file_type(*name), kAssetCacheControl);
}

net::Response serve_favicon(const net::Headers& headers) {
  const BundleFile* icon = BUNDLE.find("favicon.svg");
  if (icon == nullptr) {
    net::Response r;
    r.status = 204;
    return r;
  }
  // The icon's URL stays the same when its content changes, so its max-age of 0 makes browsers
  // check again; the asset files are sent as immutable for a year.
  return send_carried(headers, *icon, "image/svg+xml", kIconCacheControl);
}

net::Response favicon_probe() {
  net::Response r;
  r.status = 204;
  return r;
}

}  // namespace net

namespace net {

Response dashboard() { return net::express_text(200, net::render_react_shell()); }

}  // namespace net
