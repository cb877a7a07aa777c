// The answer shape: the not-found page, the OPTIONS answer, the charset rule, client-side
// paths and the fallbacks.
#include "net/shape.h"

#include <gtest/gtest.h>

#include "net/static_assets.h"

namespace {

// Returns the text between the pre tags of a not-found page; 5 is the length of the opening tag.
// Use it only on such a page: without the tag, find gives npos and the positions computed from it
// mean nothing.
std::string page_line(const net::Response& r) {
  const auto at = r.body.find("<pre>");
  return r.body.substr(at + 5, r.body.find("</pre>") - at - 5);
}

TEST(Shape, NotFoundPageEncodesThePath) {
  const auto r = net::express_not_found("GET", "/reports");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body,
            "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>Error</title>\n"
            "</head>\n<body>\n<pre>Cannot GET /reports</pre>\n</body>\n</html>\n");
  EXPECT_EQ(r.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.headers.get("content-security-policy"), "default-src 'none'");
  EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff");

  // The path is percent-encoded first and HTML-escaped second, which is why a double quote shows
  // as %22 while the apostrophe and ampersand, left alone by the first step, become entities. A
  // well-formed escape such as %41 stays. A percent sign that starts none is encoded together with
  // the character after it, so in "%%41" both signs become %25 and 41 is left as plain text. A
  // lone digit at the very end, as in "%4", is kept.
  const std::pair<std::string, std::string> cases[] = {
      {"/x%zz", "/x%25zz"},
      {"/x%41", "/x%41"},
      {"/x%", "/x%25"},
      {"/x%4", "/x%4"},
      {"/x%4g", "/x%254g"},
      {"/x%%41", "/x%25%2541"},
      {"/{a}", "/%7Ba%7D"},
      {"/<b>", "/%3Cb%3E"},
      {"/\xc3\xa9", "/%C3%A9"},
      {"/a b", "/a%20b"},
      {"/q\"'&", "/q%22&#39;&amp;"},
      {"/`^|~!", "/%60^|~!"},
  };
  for (const auto& [path, shown] : cases) {
    EXPECT_EQ(page_line(net::express_not_found("GET", path)), "Cannot GET " + shown) << path;
  }
}

TEST(Shape, CharsetRule) {
  // An empty expectation means the type needs no change, either because it already names a charset
  // or because it is not text, JSON or JavaScript. Matching ignores case and parameters, and the
  // suffix goes after existing parameters. A +json ending counts, but "application/json-seq" shows
  // that a mere prefix does not.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"application/json", "application/json; charset=utf-8"},
      {"text/plain", "text/plain; charset=utf-8"},
      {"Text/HTML ; q=1", "Text/HTML ; q=1; charset=utf-8"},
      {"application/javascript", "application/javascript; charset=utf-8"},
      {"application/manifest+json", "application/manifest+json; charset=utf-8"},
      {"text/html; charset=iso-8859-1", std::nullopt},
      {"image/png", std::nullopt},
      {"application/json-seq", std::nullopt},
  };
  for (const auto& [type, expected] : cases) EXPECT_EQ(net::with_charset(type), expected) << type;
}

TEST(Shape, ClientPaths) {
  // Reserved prefixes are compared as plain text, without looking for the end of a segment, so
  // "/apidocs" and "/metricsx" are refused along with "/api/x". "//api" passes because its second
  // character is already a slash.
  const std::pair<std::string, bool> cases[] = {
      {"/", true},          {"", true},        {"/runs", true},
      {"/runs/42", true},   {"//api", true},   {"/runs/report.html", false},
      {"/apidocs", false},  {"/api/x", false}, {"/static", false},
      {"/metricsx", false},
  };
  for (const auto& [path, client] : cases) EXPECT_EQ(net::shell_path(path), client) << path;
}

TEST(Shape, OptionsAnswerMergesTheAllowHeader) {
  // The answer starts without methods, so the merged list comes from the allow header alone. The
  // header is split at commas, trimmed and upper-cased, its empty items are dropped, and the
  // result is sorted. HEAD appears because GET is present.
  net::Response routed = net::options_answer({});
  routed.headers.set("allow", "post, GET ,,DELETE");
  const auto r = net::shape_answer("OPTIONS", "/api/admin/users", routed);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "DELETE, GET, HEAD, POST");
  EXPECT_EQ(r.headers.get("allow"), "DELETE, GET, HEAD, POST");
  EXPECT_EQ(r.headers.get("content-type"), "text/plain");
  EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff");

  // With neither methods nor an allow header there is nothing to offer, so the answer turns into
  // the not-found page.
  const auto empty = net::shape_answer("OPTIONS", "/api/none", net::options_answer({}));
  EXPECT_EQ(empty.status, 404);
  EXPECT_EQ(page_line(empty), "Cannot OPTIONS /api/none");
}

TEST(Shape, FailuresNotFoundAndValidators) {
  net::Response bare;
  bare.status = 502;
  // Capturing has to begin before the call, since shaping a failure with an empty body also writes
  // the log line. The status stays 502; only the body and type are filled in.
  testing::internal::CaptureStderr();
  const auto failed = net::shape_answer("GET", "/path", bare);
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"error":"Internal server error"})");
  EXPECT_EQ(failed.headers.get("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(logged, "  GET /path failed: Internal server error\n");

  // A set next_route outweighs the answer it sits on: the JSON body is dropped and the page for
  // the requested path takes its place.
  net::Response next = net::Response::json(404, "{}");
  next.next_route = net::NextRoute{};
  EXPECT_EQ(page_line(net::shape_answer("GET", "/api/reports/1/files/x", next)), "Cannot GET /api/reports/1/files/x");

  net::Response missing = net::express_not_found("GET", "/a");
  missing.headers.set("allow", "POST");
  EXPECT_FALSE(net::shape_answer("GET", "/a", missing).headers.has("allow"));

  // A 304 has no body, so the length goes, but the ETag must survive for the client to match its
  // stored copy.
  net::Response unchanged;
  unchanged.status = 304;
  unchanged.headers.set("content-length", "10");
  unchanged.headers.set("etag", "W/\"a\"");
  const auto r304 = net::shape_answer("GET", "/a", unchanged);
  EXPECT_FALSE(r304.headers.has("content-length"));
  EXPECT_TRUE(r304.headers.has("etag"));
}

TEST(Shape, Fallbacks) {
  EXPECT_EQ(net::catch_all("GET", "/runs/42").body, net::render_react_shell());
  EXPECT_EQ(net::catch_all("HEAD", "/runs").status, 200);
  // Here the methods are known, unlike in the two method fallbacks below, whose empty lists would
  // be shaped into a 404 unless an allow header adds some.
  EXPECT_EQ(net::catch_all("OPTIONS", "/runs").options_answer->methods, (std::vector<std::string>{"GET", "HEAD"}));
  EXPECT_EQ(page_line(net::catch_all("POST", "/")), "Cannot POST /");
  EXPECT_EQ(page_line(net::catch_all("GET", "/api/nothing")), "Cannot GET /api/nothing");
  EXPECT_EQ(page_line(net::catch_all("GET", "/runs/report.html")), "Cannot GET /runs/report.html");
  EXPECT_TRUE(net::dashboard_method_fallback("OPTIONS", "/api/run").options_answer->methods.empty());
  EXPECT_EQ(page_line(net::dashboard_method_fallback("GET", "/api/run")), "Cannot GET /api/run");
  EXPECT_TRUE(net::method_fallback("OPTIONS", "/runs").options_answer->methods.empty());
  EXPECT_EQ(net::not_found("OPTIONS", "/runs").status, 404);
}

}  // namespace
