#include "net/refusal.h"

#include "common/json_write.h"
#include "net/answer_bodies.h"

namespace net {

std::string_view reason_phrase(std::uint16_t code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Payload Too Large";
    case 414:
      return "URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

namespace {

Response json_answer(std::uint16_t status, const common::Json& body) {
  return Response::json(status, common::compact(body));
}

common::Json one_key(const char* key, std::string_view value) {
  common::Json body = common::Json::object();
  body[key] = std::string(value);
  return body;
}

Response bare(std::uint16_t status) {
  Response r;
  r.status = status;
  return r;
}

}  // namespace

Response internal_failure(std::uint16_t status, std::string_view message) {
  if (message.empty()) {
    Response r = Response::json(status, std::string(kInternalErrorBody));
    r.failed = Failed{std::string(kInternalServerError)};
    return r;
  }
  Response r = json_answer(status, one_key("error", message));
  r.failed = Failed{std::string(message)};
  return r;
}

Response next_route() {
  Response r = bare(404);
  r.next_route = NextRoute{};
  return r;
}

Response body_refusal(std::uint16_t status, std::string_view message) {
  return Refusal::error(status, std::string(message)).to_response();
}

Response AuthRefusal::to_response() const { return json_answer(status, one_key("error", message)); }

std::pair<std::uint16_t, common::Json> AuthRefusal::to_pair() const { return {status, one_key("error", message)}; }

Response Refusal::to_response() const {
  switch (kind_) {
    case Kind::kStatus:
      if (code_ >= 500 && code_ <= 599) return internal_failure(code_, "");
      return bare(code_);
    case Kind::kForbidden:
    case Kind::kFailure:
      return SimpleResponse{false, text_}.to_response(code_);
    case Kind::kError:
      return json_answer(code_, one_key("error", text_));
    case Kind::kReason:
      return Response::text(code_, std::string(reason_phrase(code_)), "text/plain; charset=utf-8");
    case Kind::kMessage:
      return json_answer(code_, one_key("message", text_));
    case Kind::kText:
      return Response::text(code_, text_, "text/plain; charset=utf-8");
    case Kind::kInternal:
      return internal_failure(500, text_);
  }
  return internal_failure(500, "");
}

}  // namespace net
