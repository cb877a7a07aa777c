// libFuzzer target: query string splitting and decoding, the query record extractor and
// query_int. Checks that every decoded text is valid UTF-8 and that no more than the
// first 1000 pieces are read.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8.h"
#include "web/lenient_fields.h"
#include "web/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string query(reinterpret_cast<const char*>(data), size);

  const auto pairs = web::query_pairs::split(query);
  if (pairs.size() > web::kMaxQueryPieces) std::abort();
  for (const auto& [key, value] : pairs) {
    if (!utf8::is_valid(key) || !utf8::is_valid(value)) std::abort();
    (void)web::query_int(value, 7);
    (void)web::js_parse_int(value);
  }
  if (!utf8::is_valid(web::query_pairs::decode(query))) std::abort();

  web::Request r;
  r.query = query;
  auto refresh = web::TextQuery<web::RefreshQuery>::from_request(r);
  if (!refresh.ok()) std::abort();  // every value is a text: the record always reads
  (void)web::query_int(refresh->value.refresh, -1);
  return 0;
}
