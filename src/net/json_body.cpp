#include "net/json_body.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>

#include "common/ascii.h"
#include "common/json_read.h"
#include "common/record.h"
#include "common/unicode_case.h"
#include "common/utf8.h"
#include "net/refusal.h"

namespace net {
namespace {

constexpr std::size_t kMaxNesting = 127;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

using common::is_space_or_tab;
using common::trim_spaces_and_tabs;
using common::trim_spaces_and_tabs_end;

using common::unicode_case::lower;
using common::unicode_case::upper;

// Header bytes read one byte per character (0x80..0xFF become U+0080..U+00FF).
std::string latin1_text(std::string_view bytes) {
  if (common::is_ascii(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) common::append(out, static_cast<unsigned char>(c));
  return out;
}

std::string lossy_text(std::string_view bytes) {
  return common::is_valid(bytes) ? std::string(bytes) : common::decode_lossy(bytes);
}

bool has_body(const Request& request) {
  return request.headers.has("content-length") || request.headers.has("transfer-encoding") || !request.body.empty();
}

// An unsigned decimal Content-Length ("+" allowed), or nothing when it does not parse.
std::optional<std::uint64_t> declared_length(const Request& request) {
  auto header = request.headers.get("content-length");
  if (!header) return std::nullopt;
  std::string_view s = *header;
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto res = std::from_chars(s.data(), s.data() + s.size(), value);
  if (res.ec != std::errc()) return std::nullopt;
  return value;
}

enum class Encoding { kGzip, kDeflate };

bool is_header_error(std::string_view zlib_message) {
  return zlib_message == "incorrect header check" || zlib_message == "unknown compression method" ||
         zlib_message == "unknown header flags set" || zlib_message == "header crc mismatch" ||
         zlib_message == "invalid window size";
}

// Inflates a gzip body (any number of concatenated members) or a zlib stream, producing at
// most limit + 1 bytes so that an oversized result is seen without expanding further.
OrRefusal<std::string> inflate_body(std::string_view input, Encoding encoding, std::size_t limit) {
  if (input.empty()) return std::string();
  z_stream zs{};
  const int window = encoding == Encoding::kGzip ? 16 + MAX_WBITS : MAX_WBITS;
  if (inflateInit2(&zs, window) != Z_OK) return Refusal::internal("inflate failed to start");
  struct Closer {
    z_stream* zs;
    ~Closer() { inflateEnd(zs); }
  } closer{&zs};

  std::string out;
  const std::size_t cap = limit + 1;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  // Bodies are at most kMaxBodyBytes bytes, far below uInt's range.
  zs.avail_in = static_cast<uInt>(input.size());
  for (;;) {
    if (out.size() >= cap) return Refusal::error(413, std::string(kBodyTooLarge));
    const std::size_t produced = out.size();
    const std::size_t room = std::min<std::size_t>(cap - produced, 65536);
    out.resize(produced + room);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(room);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    out.resize(produced + (room - zs.avail_out));
    if (ret == Z_STREAM_END) {
      if (zs.avail_in == 0) break;
      if (encoding == Encoding::kDeflate) return Refusal::error(400, "trailing bytes after the deflate stream");
      // Another gzip member follows.
      if (inflateReset(&zs) != Z_OK) return Refusal::error(400, "corrupt deflate stream");
      continue;
    }
    if (ret == Z_DATA_ERROR) {
      const std::string_view msg = zs.msg != nullptr ? zs.msg : "";
      if (encoding == Encoding::kGzip && is_header_error(msg)) return Refusal::error(400, "invalid gzip header");
      return Refusal::error(400, "corrupt deflate stream");
    }
    if (ret == Z_MEM_ERROR) return Refusal::internal("out of memory while inflating a body");
    if (ret == Z_BUF_ERROR || ret == Z_OK) {
      // No progress possible with all input consumed: the stream was cut short.
      if (zs.avail_in == 0 && zs.avail_out != 0) return Refusal::error(400, "unexpected end of file");
      continue;
    }
    return Refusal::error(400, "corrupt deflate stream");
  }
  if (out.size() > limit) return Refusal::error(413, std::string(kBodyTooLarge));
  return out;
}

}  // namespace

ContentType content_type(std::string_view header) {
  ContentType ct;
  const std::size_t n = header.size();
  std::size_t i = 0;
  while (i < n && is_space_or_tab(header[i])) ++i;
  std::size_t end = header.find(';', i);
  if (end == std::string_view::npos) end = n;
  ct.media_type = lower(trim_spaces_and_tabs_end(header.substr(i, end - i)));
  i = end;
  while (i < n) {  // header[i] == ';'
    ++i;
    while (i < n && is_space_or_tab(header[i])) ++i;
    if (i == n) break;
    const std::size_t stop = header.find_first_of("=;", i);
    if (stop == std::string_view::npos) break;  // a name without "=": ignored, and the end
    if (header[stop] == ';') {
      i = stop;
      continue;
    }
    std::string name = lower(trim_spaces_and_tabs_end(header.substr(i, stop - i)));
    i = stop + 1;
    while (i < n && is_space_or_tab(header[i])) ++i;
    std::string value;
    if (i < n && header[i] == '"') {
      ++i;
      bool closed = false;
      while (i < n) {
        const char c = header[i];
        if (c == '"') {
          ++i;
          closed = true;
          break;
        }
        if (c == '\\' && i + 1 < n) {
          value += header[i + 1];
          i += 2;
          continue;
        }
        value += c;
        ++i;
      }
      if (!closed) break;  // the whole parameter is dropped and parsing ends
      const std::size_t next = header.find(';', i);
      i = next == std::string_view::npos ? n : next;
    } else {
      std::size_t next = header.find(';', i);
      if (next == std::string_view::npos) next = n;
      value = std::string(trim_spaces_and_tabs_end(header.substr(i, next - i)));
      i = next;
    }
    ct.params.emplace(std::move(name), std::move(value));
  }
  return ct;
}

Response body_buffer_failure(std::string_view cause) {
  return Response::text(400, std::string(kBufferFailurePrefix) + std::string(cause), "text/plain; charset=utf-8");
}

OrRefusal<std::string> read_body(Request& request, std::size_t limit) {
  std::string encoding = "identity";
  if (auto header = request.headers.get("content-encoding")) encoding = lower(lossy_text(*header));
  if (encoding != "identity" && encoding != "gzip" && encoding != "deflate")
    return Refusal::error(415, "unsupported content encoding \"" + encoding + "\"");
  const bool identity = encoding == "identity";
  if (identity) {
    // Refused on the declared length alone, before the body is looked at.
    if (auto declared = declared_length(request); declared && *declared > limit)
      return Refusal::error(413, std::string(kBodyTooLarge));
  }
  std::string body = std::move(request.body);
  request.body.clear();
  if (body.size() > kMaxBodyBytes) return Refusal::error(413, std::string(kBodyTooLarge));
  if (identity) {
    if (body.size() > limit) return Refusal::error(413, std::string(kBodyTooLarge));
    return body;
  }
  return inflate_body(body, encoding == "gzip" ? Encoding::kGzip : Encoding::kDeflate, limit);
}

OrRefusal<JsonBodyOutcome> json_body(Request& request) {
  const std::string_view raw = request.headers.get("content-type").value_or("");
  const ContentType ct = content_type(latin1_text(raw));
  const bool body = has_body(request);
  if (body && ct.media_type.empty() && !trim_spaces_and_tabs(raw).empty())
    return Refusal::error(415, std::string(kExpectedJsonBody));
  if (ct.media_type != "application/json") return JsonBodyOutcome{};
  if (auto it = ct.params.find("charset"); it != ct.params.end()) {
    const std::string charset = lower(it->second);
    if (!charset.empty() && body && charset != "utf-8")
      return Refusal::error(415, "unsupported charset \"" + upper(charset) + "\"");
  }
  // No body at all is no JSON body; a body of no bytes (Content-Length: 0, a chunked body
  // of no chunks) is an empty one.
  if (!body) return JsonBodyOutcome{};

  const std::size_t limit = request.json_body_limit ? request.json_body_limit->bytes : kDefaultJsonBodyLimit;
  auto bytes = read_body(request, limit);
  if (!bytes) return std::move(bytes).error();
  std::string text = lossy_text(*bytes);
  std::string_view view = text;
  if (view.substr(0, kByteOrderMark.size()) == kByteOrderMark) view.remove_prefix(kByteOrderMark.size());
  if (view.empty()) return JsonBodyOutcome{JsonBodyOutcome::Kind::kEmpty, {}};

  common::Options options;
  options.max_depth = kMaxNesting;
  options.refuse_lone_surrogates = true;
  auto parsed = common::parse_document(view, options);
  if (!parsed) return Refusal::error(400, parsed.error().to_string());
  // A key given twice would let a reader that takes the first value (a proxy, an audit
  // log) see another request than the handlers, which see the last: an object body with
  // any repeated key is refused as undecodable, with the record readers' text.
  if (parsed->value.is_object() && !parsed->duplicates.empty()) {
    const auto& [where, key] = *parsed->duplicates.begin();
    return Refusal::error(422, common::duplicate_field(key, common::Context{}, where).to_string());
  }
  return JsonBodyOutcome{JsonBodyOutcome::Kind::kParsed, std::move(parsed->value)};
}

}  // namespace net
