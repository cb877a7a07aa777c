// libFuzzer target: the JSON request body reader and the object extractor over arbitrary
// headers and bodies. Besides crashes and sanitizer reports it checks that a compressed
// body reads exactly as the same bytes sent uncompressed, and that every parsed value
// survives a write and a second read unchanged.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json_read.h"
#include "common/json_write.h"
#include "net/json_body.h"
#include "net/json_extract.h"
#include "net/lenient_fields.h"
#include "net/query.h"

namespace {

const char* const kContentTypes[] = {
    "application/json",
    "application/json; charset=utf-8",
    "APPLICATION/JSON;CHARSET=\"UTF-8\"",
    "application/json; charset=latin1",
    "text/plain",
    "; charset=utf-8",
    "",
    "application/json;",
};

std::string compress(std::string_view data, bool gzip) {
  z_stream zs{};
  if (deflateInit2(&zs, 6, Z_DEFLATED, gzip ? 16 + MAX_WBITS : MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

net::Request make(std::string_view content_type, std::string_view encoding, std::string body, std::size_t limit) {
  net::Request r;
  r.method = "POST";
  if (!content_type.empty()) r.headers.add("Content-Type", std::string(content_type));
  if (!encoding.empty()) r.headers.add("Content-Encoding", std::string(encoding));
  r.headers.add("Content-Length", std::to_string(body.size()));
  r.body = std::move(body);
  r.json_body_limit = net::JsonBodyLimit{limit};
  return r;
}

// A comparable summary of the reader's answer.
std::string summary(net::Request r) {
  auto got = net::json_body(r);
  if (!got) {
    const net::Response refused = got.error().to_response();
    return std::to_string(refused.status) + refused.body;
  }
  if (got->kind != net::JsonBodyOutcome::Kind::kParsed) return std::to_string(static_cast<int>(got->kind));
  const std::string written = common::compact(got->value);
  auto again = common::parse(written);
  if (!again.ok() || *again != got->value) std::abort();  // write/read round trip
  (void)net::js_string(got->value);
  (void)net::js_truthy(got->value);
  return "parsed" + written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t mode = data[0];
  const std::size_t limit = 16 + static_cast<std::size_t>(data[1]) * 64;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  const char* content_type = kContentTypes[(mode >> 3) % std::size(kContentTypes)];

  switch (mode % 5) {
    case 0:
      (void)summary(make(content_type, "", body, limit));
      break;
    case 1:  // the bytes as a gzip stream
      (void)summary(make(content_type, "gzip", body, limit));
      break;
    case 2:  // the bytes as a zlib stream
      (void)summary(make(content_type, "deflate", body, limit));
      break;
    case 3:
    case 4: {  // compressed for real: must read as the plain body does
      const std::string plain = summary(make("application/json", "", body, limit));
      const std::string packed =
          summary(make("application/json", mode % 5 == 3 ? "gzip" : "deflate", compress(body, mode % 5 == 3), limit));
      if (plain != packed) std::abort();
      break;
    }
  }

  // The extractors over the same bytes, with headers taken from the input as text.
  net::Request r = make(std::string_view(reinterpret_cast<const char*>(data + 2), std::min<std::size_t>(size - 2, 40)),
                        "", body, limit);
  (void)net::ObjectJson<net::RefreshQuery>::from_request(r);
  (void)net::content_type(body);
  return 0;
}
