#include "http/http_client.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "common/ascii.h"
#include "common/fd.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "executor/process.h"
#include "http/child_process.h"

namespace http {
namespace {

using common::Error;
using common::Result;

constexpr std::string_view kRequestUrlError = "Request URL must be an absolute http(s):// URL.";
constexpr std::string_view kUploadUrlError = "Upload URL must be an absolute http(s):// URL.";
constexpr std::string_view kHeadRunError = "Failed to run curl (is it installed?)";
// curl's write-out text: a backslash-n that curl turns into a line feed, then the status.
constexpr std::string_view kWriteOut = "\\n%{http_code}";

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool holds_line_break_or_nul(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// What must hold before curl starts. A NUL cannot be carried by a configuration line at
// all (curl would cut the line there and read on into the next one), a line break in a
// header would become a second header, and a method or header name that is not a token
// would let the value shape the request line or read headers from a file ("@name").
common::Status check_request(std::string_view method, std::string_view url, const Headers& headers,
                             std::optional<std::string_view> body) {
  if (holds_nul(url)) return Error("Request URL must not contain NUL characters.");
  if (!is_token(method)) return Error("Request method must be an HTTP token.");
  for (const auto& [name, value] : headers) {
    if (!is_token(name)) return Error("Request header name must be an HTTP token.");
    if (holds_line_break_or_nul(value)) {
      return Error("Value of request header " + name + " must not contain CR, LF or NUL characters.");
    }
  }
  if (body && holds_nul(*body)) return Error("Request body must not contain NUL characters.");
  return common::ok_status();
}

// The common lines 1 to 6 of a request configuration.
std::string config_start(std::string_view method, std::string_view url, std::uint32_t timeout) {
  std::string c;
  c += "url = " + quote(url) + "\n";
  c += "request = " + quote(method) + "\n";
  c += "max-time = " + std::to_string(timeout) + "\n";
  c += "silent\n";
  c += "show-error\n";
  c += "write-out = " + quote(kWriteOut) + "\n";
  return c;
}

void add_headers(std::string& config, const Headers& headers) {
  for (const auto& [name, value] : headers) {
    config += "header = " + quote(name + ": " + value) + "\n";
  }
}

// curl gives up on a configuration line longer than about 100 KiB (the limit depends on
// its version). A body whose quoted form is longer than this goes to curl as an
// in-memory file that the child holds as descriptor 3, which the configuration names
// instead; "@" then reads that file byte for byte, so the bytes sent are the same.
constexpr std::size_t kInlineBodyLimit = 64 * 1024;

std::string trimmed(std::string_view bytes) { return std::string(common::js_trim(common::decode_lossy(bytes))); }

// An unsigned 16-bit decimal with an optional leading "+"; 0 for anything else.
std::uint16_t parse_status(std::string_view text) {
  std::string_view t = common::js_trim(text);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (ec != std::errc() || end != t.data() + t.size() || value > 0xFFFF) return 0;
  return static_cast<std::uint16_t>(value);
}

// Splits curl's output at its last line feed into body and status.
Response split_output(std::string_view raw) {
  const std::string text = common::decode_lossy(raw);
  Response r;
  const auto nl = text.rfind('\n');
  if (nl == std::string::npos) {
    r.status = parse_status(text);
  } else {
    r.body = text.substr(0, nl);
    r.status = parse_status(std::string_view(text).substr(nl + 1));
  }
  return r;
}

Error curl_error(const ChildRun& run, std::string_view when_silent) {
  std::string err = trimmed(run.err);
  if (err.empty()) err = when_silent;
  return Error("curl error: " + err);
}

Result<Response> read_reply(const ChildRun& run) {
  if (run.exit_code == 0 || !run.out.empty()) {
    Response r = split_output(run.out);
    // A transfer cut off after a successful status line (time limit, closed
    // connection) must not pass for a complete reply.
    if (run.exit_code != 0 && r.status >= 200 && r.status <= 299) {
      return curl_error(run, "transfer failed (exit status " + std::to_string(run.exit_code) + ")");
    }
    return r;
  }
  return curl_error(run, "");
}

// Runs curl on a configuration given on standard input; `body_fd`, when not -1, is the
// child's descriptor 3.
Result<Response> run_config(const std::string& config, std::string_view spawn_error, int body_fd = -1) {
  const ChildRun run = run_child({"curl", "-K", "-"}, config, body_fd);
  if (auto failed = run.as_error(spawn_error, kCurlRunError)) return std::move(*failed);
  return read_reply(run);
}

// A value inside curl's form syntax: double-quoted, backslash and double quote escaped.
std::string form_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string Response::first_line() const {
  std::string_view rest = body;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    const std::string_view t = common::js_trim(line);
    if (!t.empty()) return std::string(t);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return "";
}

Result<Response> request_private(std::string_view method, std::string_view url, const Headers& headers,
                                 std::optional<std::string_view> body, std::optional<std::string_view> ca_bundle,
                                 std::uint32_t timeout_secs) {
  if (!common::has_http_scheme(common::js_trim(url))) return Error(std::string(kRequestUrlError));
  if (auto ok = check_request(method, url, headers, body); !ok.ok()) {
    return std::move(ok).error();
  }
  if (ca_bundle && holds_nul(*ca_bundle)) {
    return Error("CA bundle path must not contain NUL characters.");
  }
  std::string config = config_start(method, url, timeout_secs);
  if (ca_bundle) config += "cacert = " + quote(*ca_bundle) + "\n";
  add_headers(config, headers);
  common::Fd body_file;
  if (body) {
    std::string quoted = quote(*body);
    if (quoted.size() <= kInlineBodyLimit) {
      // data-raw sends the same bytes as data-binary but never reads "@name" as a file.
      config += "data-raw = " + quoted + "\n";
    } else {
      auto file = memory_file("ombrix-curl-body", *body, "Failed to hold the request body for curl");
      if (!file.ok()) return std::move(file).error();
      body_file = std::move(file).value();
      config += "data-binary = " + quote("@" + std::string(kChildFd3Path)) + "\n";
    }
  }
  return run_config(config, kCurlSpawnError, body_file.get());
}

Result<Response> request(std::string_view method, std::string_view url, const Headers& headers,
                         std::optional<std::string_view> body, std::uint32_t timeout_secs) {
  return request_private(method, url, headers, body, std::nullopt, timeout_secs);
}

Result<Response> head(std::string_view url, std::uint32_t timeout_secs) {
  if (!common::has_http_scheme(common::js_trim(url))) return Error(std::string(kRequestUrlError));
  if (holds_nul(url)) return Error("Request URL must not contain NUL characters.");
  const ChildRun run = run_child({"curl", "-sS", "-I", "-L", "--max-redirs", "10", "-w", "\n%{http_code}", "--max-time",
                                  std::to_string(timeout_secs), "--", std::string(url)},
                                 "");
  if (auto failed = run.as_error(kHeadRunError, kHeadRunError)) return std::move(*failed);
  const Response r = split_output(run.out);
  if (run.exit_code != 0 || r.status == 0) return curl_error(run, "no response");
  return Response{r.status, ""};
}

Result<Response> post_file(std::string_view url, const Headers& headers, std::string_view field,
                           std::string_view file_path, std::string_view file_name, std::string_view content_type,
                           std::uint32_t timeout_secs) {
  if (!common::has_http_scheme(common::js_trim(url))) return Error(std::string(kUploadUrlError));
  if (auto ok = check_request("POST", url, headers, std::nullopt); !ok.ok()) {
    return std::move(ok).error();
  }
  // The form part is written in curl's own form syntax: the field name runs up to the
  // first "=", and the type up to the first ";" or ",".
  if (field.empty() || field.find_first_of("=;") != std::string_view::npos || holds_line_break_or_nul(field)) {
    return Error("Upload form field name must not be empty or contain '=', ';', CR, LF or NUL.");
  }
  if (holds_nul(file_path) || holds_line_break_or_nul(file_name) ||
      content_type.find_first_of(std::string_view(";,\r\n\0", 5)) != std::string_view::npos) {
    return Error("Upload file path, file name or content type holds a character curl cannot take.");
  }
  std::string config = config_start("POST", url, timeout_secs);
  add_headers(config, headers);
  std::string part(field);
  part += "=@" + form_quoted(file_path) + ";filename=" + form_quoted(file_name);
  if (!content_type.empty()) part += ";type=" + std::string(content_type);
  config += "form = " + quote(part) + "\n";
  return run_config(config, kCurlRunError);
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    const std::string_view esc = common::backslash_escape(c);
    if (esc.empty()) {
      out += c;
    } else {
      out += esc;
    }
  }
  out += '"';
  return out;
}

std::string header_safe(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

}  // namespace http
