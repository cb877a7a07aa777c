// Query string decoding for routes that take URL parameters.
//
// `query_pairs::split` cuts a query at "&" (only the first 1000 pieces count) and decodes
// each key and value with `query_pairs::decode` ("+" is a space, valid %XX escapes are
// bytes, anything else stays, invalid UTF-8 becomes U+FFFD). `TextQuery<T>` reads query
// record T (all fields optional texts) from the pairs; a key given more than once counts
// as absent. `query_int` is JavaScript's parseInt with the handler's default standing in
// for a missing number and for zero. All pure; nothing here reads a request body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/record.h"
#include "net/http_types.h"
#include "net/refusal.h"

namespace net {

inline constexpr std::size_t kMaxQueryPieces = 1000;

namespace query_pairs {

// Never fails.
std::string decode(std::string_view text);
// (key, value) pairs in order, both decoded.
std::vector<std::pair<std::string, std::string>> split(std::string_view query);

}  // namespace query_pairs

// The pairs as a JSON object of texts, every key given more than once left out.
common::Json query_object(std::string_view query);

template <class T>
struct TextQuery {
  T value;

  // Reads the request target's query only. A record reader's failure answers 400 with its
  // message as plain text.
  static OrRefusal<TextQuery> from_request(const Request& request) {
    common::Context cx;
    cx.naming = common::Naming::kShowValues;
    auto r = common::decode<T>(query_object(request.query), cx, "");
    if (!r.ok()) return Refusal::text(400, r.error().to_string());
    return TextQuery{std::move(r).value()};
  }
};

// ?refresh=... of the environment report.
struct RefreshQuery {
  std::optional<std::string> refresh;
};

// parseInt of the value; the default when the value is absent, has no digit, or is zero.
std::int64_t query_int(const std::optional<std::string>& value, std::int64_t fallback);

}  // namespace net

template <>
struct common::Decoder<net::RefreshQuery> {
  static common::Result<net::RefreshQuery> decode(const common::Json& v, const Context& cx, const std::string& path);
};
