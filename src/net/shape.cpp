/*
 * Gives a handler's answer its final form before it is sent. express_shape asks
 * cross_origin_refusal first, then runs the inner handler, passes the result to shape_answer and
 * compresses it last. Handlers can return markers in place of a finished answer: options_answer
 * becomes a list of methods in shape_options, and next_route becomes the not-found page. The
 * fallbacks rely on this, so their answers have to go through shape_answer. No state is kept
 * between requests.
 */
#include "net/shape.h"

#include <algorithm>

#include "common/ascii.h"
#include "common/console.h"
#include "common/hex.h"
#include "common/html.h"
#include "net/content_coding.h"
#include "net/refusal.h"
#include "net/same_origin.h"
#include "net/static_assets.h"

namespace net {
namespace {

// Punctuation that encode_byte leaves alone next to ASCII letters and digits. "%" is missing on
// purpose, since encode_byte turns it into "%25" before it looks here.
constexpr std::string_view kUriKeep = ";,/?:@&=+$-_.!~*'()#";

// Bytes that stay as they are in the page's path.
bool stays(unsigned char c) {
  // Left out are controls, space, the double quote, "<", ">", the backtick, "{", "}" and every
  // byte from 0x7F up. "%" (0x25) lies inside the second range, so encode_path has to deal with it
  // before asking here.
  return c == 0x21 || (c >= 0x23 && c <= 0x3B) || c == 0x3D || (c >= 0x3F && c <= 0x5F) || (c >= 0x61 && c <= 0x7A) ||
         c == 0x7C || c == 0x7E;
}

// One byte of a run to encode.
void encode_byte(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  if (c == '%') {
    out += "%25";
  } else if (common::is_alnum(static_cast<char>(c)) || kUriKeep.find(static_cast<char>(c)) != std::string_view::npos) {
    out += static_cast<char>(c);
  } else {
    out += '%';
    // High half first: a space (0x20) gives "%20". The unsigned parameter keeps the index within 0
    // to 15 for bytes above 0x7F.
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
}

// Encodes what a URL may not hold without encoding valid escapes twice. "/a b%20c%zz" gives
// "/a%20b%20c%25zz": the space is encoded, "%20" passes through, and "%z" is a broken escape whose
// "%" becomes "%25".
std::string encode_path(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c == '%') {
      // A "%" that does not start a valid escape is encoded with what made it invalid.
      std::size_t run = 0;
      if (i + 1 == path.size()) {
        run = 1;
      } else if (common::hex::digit_value(path[i + 1]) < 0) {
        run = 2;
      } else if (i + 2 < path.size() && common::hex::digit_value(path[i + 2]) < 0) {
        run = 3;
      }
      if (run > 0) {
        // encode_byte is stricter than stays, so a byte can come out differently here: "[" alone
        // is kept, but "%[" gives "%25%5B".
        for (std::size_t k = 0; k < run; ++k) encode_byte(out, static_cast<unsigned char>(path[i + k]));
        // The loop adds one more, so the next turn starts just behind the run.
        i += run - 1;
        continue;
      }
      out += '%';
    } else if (stays(c)) {
      out += static_cast<char>(c);
    } else {
      encode_byte(out, c);
    }
  }
  return out;
}

// Escaping has to come first, otherwise the "<br>" and "&nbsp;" added here would be escaped as
// well. Spaces are taken in pairs: three in a row become a space, "&nbsp;" and a space.
std::string html_page_text(std::string_view message) {
  std::string escaped;
  for (const char c : common::escape(message)) {
    if (c == '\n') {
      escaped += "<br>";
    } else {
      escaped += c;
    }
  }
  std::string out;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == ' ' && i + 1 < escaped.size() && escaped[i + 1] == ' ') {
      out += " &nbsp;";
      ++i;
    } else {
      out += escaped[i];
    }
  }
  return out;
}

// Tells whether a text can stand in a header here: tab and 0x20 to 0x7E pass, other controls and
// non-ASCII bytes do not. An empty text passes.
bool is_visible(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return c == '\t' || (c >= 0x20 && c <= 0x7E);
  });
}

// Needs answer.options_answer to be set, which shape_answer checks. Names from an Allow header are
// upper-cased and joined with the marker's: "get, post" plus {"GET"} gives "GET, HEAD, POST".
Response shape_options(std::string_view method, std::string_view path, const Response& answer) {
  std::vector<std::string> names;
  if (auto allow = answer.headers.get("allow"); allow && is_visible(*allow)) {
    std::string_view rest = *allow;
    while (true) {
      const auto comma = rest.find(',');
      std::string piece(common::trim_spaces_and_tabs(rest.substr(0, comma)));
      for (char& c : piece) c = common::upper(c);
      if (!piece.empty()) names.push_back(std::move(piece));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  for (const auto& m : answer.options_answer->methods) names.push_back(m);
  // HEAD may now be in the list twice. Sorting puts equal names side by side, which std::unique
  // needs to drop the repeats.
  if (std::find(names.begin(), names.end(), "GET") != names.end()) names.emplace_back("HEAD");
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  // An OPTIONS marker without names, as method_fallback returns, ends as a 404 unless an Allow
  // header supplied some.
  if (names.empty()) return express_not_found(method, path);
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  if (!is_visible(joined)) {
    Response bare;
    bare.status = 500;
    return bare;
  }
  Response out = Response::text(200, joined, "text/plain");
  out.headers.set("allow", joined);
  out.headers.set("x-content-type-options", "nosniff");
  return out;
}

constexpr std::string_view kMetricsPath = "/metrics";

}  // namespace

Response options_answer(std::vector<std::string> methods) {
  Response r;
  r.status = 200;
  r.options_answer = OptionsAnswer{std::move(methods)};
  return r;
}

Response express_not_found(std::string_view method, std::string_view path) {
  const std::string text = html_page_text("Cannot " + std::string(method) + " " + encode_path(path));
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error</title>\n"
      "</head>\n<body>\n<pre>" +
      text + "</pre>\n</body>\n</html>\n";
  Response r = Response::text(404, std::move(page), std::string(net::kHtmlType));
  r.headers.set("content-security-policy", std::string(kNotFoundCsp));
  r.headers.set("x-content-type-options", "nosniff");
  return r;
}

// Compares a lower-case copy but appends to the original, so "Text/HTML" becomes "Text/HTML;
// charset=utf-8". A type that mentions a charset anywhere is left alone.
std::optional<std::string> with_charset(std::string_view content_type) {
  std::string lower(content_type);
  for (char& c : lower) c = common::lower(c);
  if (lower.find("charset") != std::string::npos) return std::nullopt;
  const std::string media(common::trim_spaces_and_tabs(std::string_view(lower).substr(0, lower.find(';'))));
  if (media.starts_with("text/") || media == "application/json" || media == "application/javascript" ||
      media == "application/manifest+json") {
    return std::string(content_type) + "; charset=utf-8";
  }
  return std::nullopt;
}

// The tests are plain prefixes without a closing slash, so "/apiary" is refused like "/api/x".
// "/reports/7" passes, while "/reports/a.html" fails because of its dot.
bool shell_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  if (path.empty()) return true;
  if (path.starts_with("api") || path.starts_with("static") || path.starts_with("metrics")) {
    return false;
  }
  return path.find('.') == std::string_view::npos;
}

Response catch_all(std::string_view method, std::string_view path) {
  const bool client = shell_path(path);
  if (client && (method == "GET" || method == "HEAD")) {
    return net::express_text(200, net::render_react_shell());
  }
  if (client && method == "OPTIONS") return options_answer({"GET", "HEAD"});
  return express_not_found(method, path);
}

Response dashboard_method_fallback(std::string_view method, std::string_view path) {
  if (method == "OPTIONS") {
    return shell_path(path) ? options_answer({"GET", "HEAD"}) : options_answer({});
  }
  return catch_all(method, path);
}

Response method_fallback(std::string_view method, std::string_view path) {
  if (method == "OPTIONS") return options_answer({});
  return express_not_found(method, path);
}

Response not_found(std::string_view method, std::string_view path) { return express_not_found(method, path); }

Response shape_answer(std::string_view method, std::string_view path, Response answer) {
  // Returns early, so the OPTIONS answer skips the charset step below and keeps a bare
  // "text/plain".
  if (answer.options_answer) return shape_options(method, path, answer);
  if (answer.next_route) return express_not_found(method, path);
  // Runs before the failure is logged, so the log line is taken from the replacement answer.
  if (answer.status >= 500 && answer.status <= 599 && !answer.headers.has("content-type")) {
    answer = internal_failure(answer.status, "");
  }
  if (answer.failed) {
    common::err_line("  " + std::string(method) + " " + std::string(path) + " failed: " + answer.failed->text);
  }
  if (answer.status == 404) answer.headers.remove("allow");
  if (answer.status == 304) answer.headers.remove("content-length");
  // The metrics page keeps its type whole ("text/plain; version=0.0.4"): scrapers compare
  // the exposition format's text.
  if (auto type = answer.headers.get("content-type"); type && is_visible(*type) && path != kMetricsPath) {
    if (auto with = with_charset(*type)) answer.headers.set("content-type", std::move(*with));
  }
  return answer;
}

Handler express_shape(Handler inner) {
  // `inner` lives in the closure and not in the coroutine's frame, so the returned Handler must
  // outlive every call still running.
  return [inner = std::move(inner)](Request request) -> Async<Response> {
    // Method, path and, below, Accept-Encoding are copied because the request is moved into
    // `inner`, while shaping and compression need them afterwards.
    const std::string method = request.method;
    const std::string path = request.path.empty() ? "/" : request.path;
    if (auto refused = cross_origin_refusal(request)) co_return shape_answer(method, path, std::move(*refused));
    std::optional<std::string> accept_encoding;
    if (auto value = request.headers.get("accept-encoding")) accept_encoding = std::string(*value);
    Response answer = co_await inner(std::move(request));
    Response shaped = shape_answer(method, path, std::move(answer));
    co_return co_await compress_json_answer(std::move(accept_encoding), std::move(shaped));
  };
}

}  // namespace net
