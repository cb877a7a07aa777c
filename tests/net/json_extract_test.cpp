/*
 * Checks the two extractors that turn a JSON request body into a typed record, and how they differ
 * when there is no usable object. Each case goes through extract(), which runs one extractor on
 * the request and puts the record or the refusal into one line of text. The record is a small
 * local type whose decoder mixes a strict and a lenient field, so errors from the reader, the
 * extractor and the decoder can be told apart.
 */
#include "net/json_extract.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

struct LoginLike {
  std::string username;
  std::string password;
};

}  // namespace

// Must come before the first use of an extractor with LoginLike, as the specialisation has to be
// declared before anything instantiates it.
template <>
struct common::Decoder<LoginLike> {
  static common::Result<LoginLike> decode(const common::Json& v, const Context& cx, const std::string& path) {
    auto o = common::Object::open(v, "LoginLike", cx, path);
    if (!o.ok()) return std::move(o).error();
    auto username = o->or_default<std::string>("username", "");
    if (!username.ok()) return std::move(username).error();
    // A missing username defaults to empty but one of the wrong type is an error, answered with
    // 422. The password never fails: the number 7 simply reads as an empty string.
    return LoginLike{std::move(username).value(), net::lenient_field(*o, "password", net::string_or_empty)};
  }
};

namespace {

using Header = std::pair<std::string, std::string>;

net::Request request(std::vector<Header> headers, std::string body) {
  net::Request r;
  r.method = "POST";
  for (auto& [k, v] : headers) r.headers.add(std::move(k), std::move(v));
  r.body = std::move(body);
  return r;
}

const Header kJson{"Content-Type", "application/json"};
const Header kZero{"Content-Length", "0"};
const std::string kNotJson = "415 {\"error\":\"Expected a JSON request body.\"}";
const std::string kNotObject = "400 {\"error\":\"The request body must be a JSON object.\"}";
const std::string kTooLarge = "413 {\"error\":\"request entity too large\"}";

// Takes the extractor as a template so that the same cases run through both.
template <template <class> class Extractor>
std::string extract(net::Request r) {
  auto got = Extractor<LoginLike>::from_request(r);
  if (!got) {
    const net::Response refused = got.error().to_response();
    return std::to_string(refused.status) + " " + refused.body;
  }
  return "record " + got->value.username + "/" + got->value.password;
}

struct Case {
  std::vector<Header> headers;
  std::string body;
  std::string strict;   // JsonObject
  std::string lenient;  // ObjectJson
};

TEST(JsonExtractors, AnswersByReaderOutcome) {
  const std::string empty_record = "record /";
  // JsonObject insists on an object. ObjectJson also takes a missing body, another media type, an
  // empty body or an array as an empty object, but refuses null, text, numbers and booleans.
  // Syntax errors, decoder errors and a Content-Type without a media type are refused alike by
  // both.
  const std::vector<Case> cases = {
      {{}, "{\"username\":\"a\"}", kNotJson, empty_record},
      {{{"Content-Type", "text/plain"}}, "{\"username\":\"a\"}", kNotJson, empty_record},
      {{kJson}, "", kNotJson, empty_record},
      {{kJson, kZero}, "", kNotObject, empty_record},
      {{kJson, {"Transfer-Encoding", "chunked"}}, "", kNotObject, empty_record},
      {{kJson}, "[]", kNotObject, empty_record},
      {{kJson}, "[1,2]", kNotObject, empty_record},
      {{kJson}, "null", kNotObject, kNotObject},
      {{kJson}, "\"text\"", kNotObject, kNotObject},
      {{kJson}, "42", kNotObject, kNotObject},
      {{kJson}, "true", kNotObject, kNotObject},
      {{kJson}, "{}", empty_record, empty_record},
      {{kJson}, "{\"username\":\"u\",\"password\":7,\"x\":1}", "record u/", "record u/"},
      {{kJson}, "{\"username\":\"u\",\"password\":\"p\"}", "record u/p", "record u/p"},
      {{kJson},
       "{bad",
       "400 {\"error\":\"key must be a string at line 1 column 2\"}",
       "400 {\"error\":\"key must be a string at line 1 column 2\"}"},
      {{kJson},
       "{\"username\":5}",
       "422 {\"error\":\"invalid type: integer `5`, expected a string\"}",
       "422 {\"error\":\"invalid type: integer `5`, expected a string\"}"},
      {{{"Content-Type", "; x"}}, "{}", kNotJson, kNotJson},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract<net::JsonObject>(request(c.headers, c.body)), c.strict) << c.body;
    EXPECT_EQ(extract<net::ObjectJson>(request(c.headers, c.body)), c.lenient) << c.body;
  }
}

TEST(JsonExtractors, LimitComesFromTheRequest) {
  const std::string big = "{\"username\":\"" + std::string(200000, 'u') + "\"}";
  const std::string huge = "{\"username\":\"" + std::string(300000, 'u') + "\"}";
  // The empty optional leaves the request at the default limit; the other sets the launcher's. The
  // larger body is over both limits, while the smaller, 200000 letters plus 15 bytes of JSON
  // around them, passes only under the launcher's.
  for (const auto limit : {std::optional<std::size_t>(), std::optional(net::kLauncherJsonBodyLimit)}) {
    const auto make = [&](const std::string& body) {
      auto r = request({kJson}, body);
      if (limit) r.json_body_limit = net::JsonBodyLimit{*limit};
      return r;
    };
    EXPECT_EQ(extract<net::JsonObject>(make(huge)), kTooLarge);
    EXPECT_EQ(extract<net::ObjectJson>(make(huge)), kTooLarge);
    const std::string got = extract<net::JsonObject>(make(big));
    if (limit) {
      EXPECT_EQ(got.substr(0, 7), "record ");
    } else {
      EXPECT_EQ(got, kTooLarge);
    }
  }
}

}  // namespace
