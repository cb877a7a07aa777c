// libFuzzer target: query string splitting and decoding, the query record extractor and
// query_int. Checks that every decoded text is valid UTF-8 and that no more than the
// first 1000 pieces are read.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/utf8.h"
#include "net/lenient_fields.h"
#include "net/query.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string query(reinterpret_cast<const char*>(data), size);

  const auto pairs = net::query_pairs::split(query);
  if (pairs.size() > net::kMaxQueryPieces) std::abort();
  for (const auto& [key, value] : pairs) {
    if (!common::is_valid(key) || !common::is_valid(value)) std::abort();
    (void)net::query_int(value, 7);
    (void)net::js_parse_int(value);
  }
  if (!common::is_valid(net::query_pairs::decode(query))) std::abort();

  net::Request r;
  r.query = query;
  auto refresh = net::TextQuery<net::RefreshQuery>::from_request(r);
  if (!refresh.ok()) std::abort();  // every value is a text: the record always reads
  (void)net::query_int(refresh->value.refresh, -1);
  return 0;
}
