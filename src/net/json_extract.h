// The two request extractors of JSON bodies.
//
// `JsonObject<T>` (strict) requires a JSON body that is an object; `ObjectJson<T>` (object
// or nothing) reads a missing, empty or non-JSON body and a JSON array as an empty object
// and refuses only a JSON scalar. Both read the body with net::json_body (so the router's
// byte limit applies), then decode record T with net::fields_into. A refusal is the
// finished answer; the handler does not run. Each consumes the request body, so a handler
// uses at most one of them.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "net/json_body.h"
#include "net/lenient_fields.h"
#include "net/refusal.h"

namespace net {

inline constexpr std::string_view kBodyMustBeObject = "The request body must be a JSON object.";

template <class T>
struct JsonObject {
  T value;

  static OrRefusal<JsonObject> from_request(Request& request) {
    auto body = json_body(request);
    if (!body) return std::move(body).error();
    switch (body->kind) {
      case JsonBodyOutcome::Kind::kNotJson:
        return Refusal::error(415, std::string(kExpectedJsonBody));
      case JsonBodyOutcome::Kind::kEmpty:
        return Refusal::error(400, std::string(kBodyMustBeObject));
      case JsonBodyOutcome::Kind::kParsed:
        break;
    }
    if (!body->value.is_object()) return Refusal::error(400, std::string(kBodyMustBeObject));
    auto record = fields_into<T>(body->value);
    if (!record) return std::move(record).error();
    return JsonObject{std::move(record).value()};
  }
};

template <class T>
struct ObjectJson {
  T value;

  static OrRefusal<ObjectJson> from_request(Request& request) {
    auto body = json_body(request);
    if (!body) return std::move(body).error();
    common::Json object = common::Json::object();
    if (body->kind == JsonBodyOutcome::Kind::kParsed) {
      const common::Json& v = body->value;
      if (v.is_object()) {
        object = std::move(body->value);
      } else if (!v.is_array()) {
        return Refusal::error(400, std::string(kBodyMustBeObject));
      }
    }
    auto record = fields_into<T>(object);
    if (!record) return std::move(record).error();
    return ObjectJson{std::move(record).value()};
  }
};

}  // namespace net
