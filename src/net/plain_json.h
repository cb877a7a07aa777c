// The plain JSON extraction of an optional request body, for the few routes whose body is
// not read by the JSON body reader (net/json_body.h) and its {"error"} refusals.
//
// A request without a Content-Type header has no body. With one, the media type must be
// "application/json" or a "+json" type (else 415); the body, up to `limit` bytes, must
// parse as JSON (else 400) and decode as record T (else 422). Every refusal is a plain
// text whose fixed beginning below is followed by ": " and the reason; the answers come
// before any session check of the handler. Consumes the request body; pure otherwise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_read.h"
#include "common/record.h"
#include "net/http_types.h"
#include "net/json_body.h"
#include "net/refusal.h"

namespace net {

inline constexpr std::string_view kPlainJsonNeedsJsonType = "Expected request with `Content-Type: application/json`";
inline constexpr std::string_view kPlainJsonUnparsable = "Failed to parse the request body as JSON";
inline constexpr std::string_view kPlainJsonUndecodable = "Failed to deserialize the JSON body into the target type";

// None for a request without a Content-Type header; otherwise the decoded record or the
// plain-text refusal.
template <class T>
OrRefusal<std::optional<T>> plain_json_body(Request& request, std::size_t limit) {
  const auto header = request.headers.get("content-type");
  if (!header) return std::optional<T>();
  const ContentType type = content_type(*header);
  if (type.media_type != "application/json" && !type.media_type.ends_with("+json")) {
    return Refusal::text(415, std::string(kPlainJsonNeedsJsonType));
  }
  auto bytes = read_body(request, limit);
  if (!bytes) return std::move(bytes).error();
  auto doc = common::parse_document(*bytes);
  if (!doc.ok()) return Refusal::text(400, std::string(kPlainJsonUnparsable) + ": " + doc.error().to_string());
  common::Context cx;
  cx.naming = common::Naming::kShowValues;
  cx.duplicates = &doc->duplicates;
  auto decoded = common::decode<T>(doc->value, cx, "");
  if (!decoded.ok()) return Refusal::text(422, std::string(kPlainJsonUndecodable) + ": " + decoded.error().to_string());
  return std::optional<T>(std::move(decoded).value());
}

// A route row's body codec of the plain JSON extraction, held to `Limit` (by default the
// server's own body cap alone): the record, or none for a request without a Content-Type
// header.
template <class T, std::size_t Limit = kMaxBodyBytes>
struct PlainJson {
  std::optional<T> value;

  static OrRefusal<PlainJson> from_request(Request& request) {
    auto body = plain_json_body<T>(request, Limit);
    if (!body) return std::move(body).error();
    return PlainJson{std::move(body).value()};
  }
};

}  // namespace net
