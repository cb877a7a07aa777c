/*
 * Answers a request for an in-memory file by working through the request's conditions in a fixed
 * order. send_file first derives the validators, then tests the preconditions (412), then whether
 * the client's copy is still fresh (304), and only then looks at Range. One satisfiable range
 * gives a slice, none gives 416, and every other case falls back to the whole file. The answers
 * share their common fields through base, and the content is moved into the response, so each path
 * uses it at most once.
 */
#include "net/send_file.h"

#include <algorithm>
#include <cstdio>
#include <optional>

#include "common/ascii.h"
#include "net/http_date.h"
#include "net/lenient_fields.h"

namespace net {
namespace {

constexpr std::string_view kPreconditionFailed = R"({"error":"Precondition Failed"})";
constexpr std::string_view kRangeNotSatisfiable = R"({"error":"Range Not Satisfiable"})";

// A request header counts only when present, not empty, and made of tab and visible
// ASCII (0x20..0x7E); only its first value is read.
std::optional<std::string_view> header(const net::Headers& headers, std::string_view name) {
  auto v = headers.get(name);
  if (!v || v->empty() || !common::is_visible_header_value(*v)) return std::nullopt;
  return v;
}

std::optional<std::int64_t> header_date(std::string_view v) {
  return net::parse_http_date(common::trim_spaces_and_tabs(v));
}

bool any_same_etag(std::string_view list, std::string_view etag) {
  for (auto tag : token_list(list)) {
    if (same_etag(tag, etag)) return true;
  }
  return false;
}

// Looks for the bare directive, with case respected: "max-age=0, no-cache" matches on the second
// pass of the loop, "No-Cache" does not.
bool has_no_cache(const net::Headers& h) {
  auto cc = header(h, "cache-control");
  if (!cc) return false;
  std::string_view rest = *cc;
  for (;;) {
    auto comma = rest.find(',');
    if (common::trim_spaces_and_tabs(rest.substr(0, comma)) == "no-cache") return true;
    if (comma == std::string_view::npos) return false;
    rest.remove_prefix(comma + 1);
  }
}

net::Response base(std::uint16_t status, std::string_view cache_control, const std::string& last_modified,
                   const std::string& etag, Encoded encoded) {
  net::Response r;
  r.status = status;
  r.headers.add("Accept-Ranges", "bytes");
  r.headers.add("Cache-Control", std::string(cache_control));
  r.headers.add("Last-Modified", last_modified);
  r.headers.add("ETag", etag);
  if (encoded.vary) net::add_vary(r.headers);
  // A 304 has no body, and the 412 and 416 bodies are plain JSON, so naming the file's coding on
  // them would make a client decode text that is not compressed.
  if ((status == 200 || status == 206) && encoded.coding != net::Coding::kIdentity) {
    r.headers.add(std::string(net::kContentEncoding), std::string(net::coding_name(encoded.coding)));
  }
  return r;
}

}  // namespace

// The coding is part of the tag so that the compressed and plain forms of one file never validate
// each other. A size of 1000 with instant 0 gives W/"3e8-0", and W/"3e8-0-gzip" for its gzip form.
std::string file_etag(std::size_t size, std::int64_t modified_ms, net::Coding coding) {
  char buf[80];
  const std::string_view name = net::coding_name(coding);
  std::snprintf(buf, sizeof buf, "W/\"%llx-%llx%s%.*s\"", static_cast<unsigned long long>(size),
                static_cast<unsigned long long>(static_cast<std::uint64_t>(modified_ms)), name.empty() ? "" : "-",
                static_cast<int>(name.size()), name.data());
  return buf;
}

// Weak comparison: the "W/" mark is ignored when just one side has it. The tags made by file_etag
// are all weak, so a client or cache that dropped the mark still matches.
bool same_etag(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (b.size() == a.size() + 2 && b.substr(0, 2) == "W/" && b.substr(2) == a) return true;
  if (a.size() == b.size() + 2 && a.substr(0, 2) == "W/" && a.substr(2) == b) return true;
  return false;
}

std::vector<std::string_view> token_list(std::string_view value) {
  std::vector<std::string_view> out;
  for (;;) {
    auto comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && piece.front() == ' ') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == ' ') piece.remove_suffix(1);
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return out;
}

// Works in three steps: read each part and keep the satisfiable ones, merge those that overlap or
// touch in order of start, then put the result back in the order of the request. RangesMalformed
// is answered only when there is no "="; unreadable parts are merely dropped.
RangeOutcome parse_ranges(std::int64_t size, std::string_view value) {
  auto eq = value.find('=');
  if (eq == std::string_view::npos) return RangesMalformed{};
  struct Kept {
    std::int64_t start, end;
    std::size_t part;
  };
  std::vector<Kept> kept;
  std::string_view rest = value.substr(eq + 1);
  for (std::size_t part = 0;; ++part) {
    auto comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    auto dash = item.find('-');
    // Without a dash the whole item is the start and the end stays open, so "5" reads like "5-".
    std::optional<std::int64_t> start = net::js_parse_int(item.substr(0, dash));
    std::optional<std::int64_t> end;
    if (dash != std::string_view::npos) {
      std::string_view after = item.substr(dash + 1);
      end = net::js_parse_int(after.substr(0, after.find('-')));
    }
    bool keep = true;
    std::int64_t s = 0, e = 0;
    if (!start) {
      if (!end) {
        keep = false;
      } else {
        // No start means the last `end` bytes: "-200" of a 1000-byte file is 800 to 999.
        s = size - *end;
        e = size - 1;
      }
    } else {
      s = *start;
      // An open end, or one past the file, is cut to the last byte: "900-5000" of 1000 bytes
      // becomes 900 to 999.
      e = (!end || *end > size - 1) ? size - 1 : *end;
    }
    // A start at or past the end of the file falls out here: "1000-" of 1000 bytes gives 1000 to
    // 999. In an empty file no part survives, since the last byte would be -1.
    if (keep && s >= 0 && e >= s) kept.push_back({s, e, part});
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  if (kept.empty()) return RangesUnsatisfiable{};
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.start < b.start; });
  std::vector<Kept> merged;
  for (const Kept& k : kept) {
    // The + 1 also joins ranges that only touch: 0-99 and 100-199 become 0-199, while 0-99 and
    // 101-199 stay apart. The sort by start makes it enough to look at the last merged range.
    if (merged.empty() || k.start > merged.back().end + 1) {
      merged.push_back(k);
    } else if (k.end > merged.back().end) {
      merged.back().end = k.end;
      // The joined range takes the earlier place: for "100-199,0-99" the result 0-199 counts as
      // part 0.
      merged.back().part = std::min(merged.back().part, k.part);
    }
  }
  std::stable_sort(merged.begin(), merged.end(), [](const Kept& a, const Kept& b) { return a.part < b.part; });
  RangeList out;
  for (const Kept& m : merged) out.push_back({m.start, m.end});
  return out;
}

net::Response send_file(const net::Headers& h, net::SharedBytes content, std::int64_t modified_ms,
                        std::string_view content_type, std::string_view cache_control, Encoded encoded) {
  const auto size = static_cast<std::int64_t>(content.bytes.size());
  const std::string etag = file_etag(content.bytes.size(), modified_ms, encoded.coding);
  const std::string last_modified = net::http_date(modified_ms);
  // Read back from the header text because HTTP dates carry whole seconds. Comparing modified_ms
  // itself would make a file look newer than the very date the client got from this server.
  const std::optional<std::int64_t> last_modified_ms = net::parse_http_date(last_modified);

  const auto if_match = header(h, "if-match");
  const auto if_unmodified = header(h, "if-unmodified-since");
  const auto if_none_match = header(h, "if-none-match");
  const auto if_modified = header(h, "if-modified-since");

  if (if_match || if_unmodified || if_none_match || if_modified) {
    bool precondition_ok = true;
    // If-Match decides alone when present; If-Unmodified-Since is then not read, and a date that
    // does not parse leaves the precondition met.
    if (if_match) {
      precondition_ok = *if_match == "*" || any_same_etag(*if_match, etag);
    } else if (if_unmodified) {
      if (auto since = header_date(*if_unmodified)) {
        precondition_ok = last_modified_ms && *last_modified_ms <= *since;
      }
    }
    if (!precondition_ok) {
      net::Response r = base(412, cache_control, last_modified, etag, encoded);
      r.headers.add("Content-Type", std::string(kJsonUtf8Type));
      r.body = kPreconditionFailed;
      return r;
    }

    bool fresh = false;
    // A "no-cache" request never gets a 304. Otherwise If-None-Match takes precedence, so
    // If-Modified-Since cannot make a copy fresh whose tag no longer matches.
    if ((if_none_match || if_modified) && !has_no_cache(h)) {
      if (if_none_match) {
        fresh = *if_none_match == "*" || any_same_etag(*if_none_match, etag);
      } else {
        auto since = header_date(*if_modified);
        fresh = last_modified_ms && since && *last_modified_ms <= *since;
      }
    }
    if (fresh) return base(304, cache_control, last_modified, etag, encoded);
  }

  // Moves `content` away, so it may run only once and nothing may use the content afterwards;
  // every call below returns at once.
  auto whole = [&] {
    net::Response r = base(200, cache_control, last_modified, etag, encoded);
    r.headers.add("Content-Type", std::string(content_type));
    r.shared_body = std::move(content);
    return r;
  };

  auto range = header(h, "range");
  if (!range) return whole();
  std::string_view spec = *range;
  while (!spec.empty() && spec.front() == ' ') spec.remove_prefix(1);
  if (spec.substr(0, 6) != "bytes=") return whole();

  if (auto if_range = header(h, "if-range")) {
    bool usable;
    if (if_range->find('"') != std::string_view::npos) {
      // The full tag, "W/" included, must occur in the field. If it does not, the client's part
      // belongs to another form of the file, and a slice would not fit it, so the whole file is
      // sent.
      usable = if_range->find(etag) != std::string_view::npos;
    } else {
      auto date = header_date(*if_range);
      usable = last_modified_ms && date && *last_modified_ms <= *date;
    }
    if (!usable) return whole();
  }

  RangeOutcome outcome = parse_ranges(size, spec);
  if (std::holds_alternative<RangesUnsatisfiable>(outcome)) {
    net::Response r = base(416, cache_control, last_modified, etag, encoded);
    r.headers.add("Content-Type", std::string(kJsonUtf8Type));
    r.headers.add("Content-Range", "bytes */" + std::to_string(size));
    r.body = kRangeNotSatisfiable;
    return r;
  }
  const auto* ranges = std::get_if<RangeList>(&outcome);
  // Several ranges remaining after the merge get the whole file, as no multipart answer is built;
  // "0-99,100-199" has become one range by now and gets a 206.
  if (ranges == nullptr || ranges->size() != 1) return whole();

  const ByteRange br = ranges->front();
  net::Response r = base(206, cache_control, last_modified, etag, encoded);
  r.headers.add("Content-Type", std::string(content_type));
  r.headers.add("Content-Range",
                "bytes " + std::to_string(br.first) + "-" + std::to_string(br.last) + "/" + std::to_string(size));
  // Both ends are inclusive, hence the + 1: 0-99 is 100 bytes. The file span's offset must move by
  // the same amount, or it would point at other bytes than the slice.
  content.bytes =
      content.bytes.substr(static_cast<std::size_t>(br.first), static_cast<std::size_t>(br.last - br.first + 1));
  if (content.in_file) content.in_file->offset += br.first;
  r.shared_body = std::move(content);
  return r;
}

}  // namespace net
