// The program's own HTTP request and response values. Route handlers, body readers and
// file sending see only these, never the server library's types; the server layer
// converts at its edge. Plain values, safe to move between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/ascii.h"

namespace net {

// The largest request body the server collects. A longer body reaches the handler cut to
// kMaxBodyBytes + 1 bytes, so that its length shows the overflow; the body readers refuse
// it whatever its encoding.
inline constexpr std::size_t kMaxBodyBytes = 2097152;

// The Content-Type of the JSON refusals written as text answers (ranges, path parameters).
inline constexpr std::string_view kJsonUtf8Type = "application/json; charset=utf-8";

// The body of every 500 answer that hides its cause from the client.
inline constexpr std::string_view kInternalErrorBody = R"({"error":"Internal server error"})";

// Header names compare without regard to ASCII case; the order received is kept.
class Headers {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every value of the name with one value.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value of the name.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool has(std::string_view name) const { return get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& items() const { return items_; }
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Request extension set by a router: the largest JSON body (after inflation) its routes
// accept. Absent: the dashboard's default.
struct JsonBodyLimit {
  std::size_t bytes = 0;
};

// Response markers for the outer layer; never sent to the client.
// The text of an internal failure, printed by the outer layer.
struct Failed {
  std::string text;
};
// The handler had nothing to serve: answer as for a path that no route names.
struct NextRoute {};
// An OPTIONS answer: the outer layer lists these methods (with the path's own, from the
// "Allow" header the router adds) in the final answer.
struct OptionsAnswer {
  std::vector<std::string> methods;
};

struct Request {
  std::string method;  // upper case as received: "GET", "POST", "HEAD", ...
  std::string target;  // the request target as received: "/api/runs?limit=5"
  std::string path;    // the target before "?", not percent-decoded
  std::string query;   // the text after the first "?", without it; empty when none
  Headers headers;
  std::string body;
  std::string remote_addr;  // peer IP address as text
  bool secure = false;      // arrived over TLS
  std::optional<JsonBodyLimit> json_body_limit;
};

// Where bytes also lie in an open file: descriptor `fd` at `offset`. The descriptor stays
// open for as long as the bytes it accompanies stay valid.
struct FileSpan {
  int fd = -1;
  std::int64_t offset = 0;
};

// Bytes a response sends without owning a copy: constant data (no owner) or a buffer kept
// alive by `owner` for as long as any response refers to it. With `in_file`, a plain
// connection may send the same bytes from that file (sendfile) instead of copying them.
struct SharedBytes {
  std::shared_ptr<const void> owner;
  std::string_view bytes;
  std::optional<FileSpan> in_file = std::nullopt;
};

struct Response {
  std::uint16_t status = 200;
  Headers headers;
  std::string body;
  // Set instead of `body` to send shared bytes (carried files, slices of a file) uncopied;
  // when set, `body` is ignored.
  std::optional<SharedBytes> shared_body;
  // HEAD answers: the headers (Content-Length included) of the GET, and no body bytes.
  bool omit_body = false;
  std::optional<Failed> failed;
  std::optional<NextRoute> next_route;
  std::optional<OptionsAnswer> options_answer;

  // The bytes this response sends (for HEAD: would send).
  std::string_view body_bytes() const { return shared_body ? shared_body->bytes : std::string_view(body); }

  static Response json(std::uint16_t status, std::string json_text);
  static Response text(std::uint16_t status, std::string body, std::string content_type);
};

}  // namespace net
