#include "http/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "common/json.h"
#include "http/peers.h"

namespace {

using test_support::FakeCurl;
using test_support::PythonPeer;
using ::testing::HasSubstr;

// ---- with a fake curl: what curl is given, and how its answer is read ----

TEST(HttpRequestConfig, PrivateRequestHandsEverythingThroughStandardInput) {
  FakeCurl curl;
  curl.answer("{}\n200");
  auto r = http::request_private("POST", "HTTPS://HOST:8200/v1/secret",
                                 {{"X-Vault-Token", "s.abc"}, {"X-Note", "say \"hi\"\tnow"}}, "@/etc/passwd",
                                 "/etc/ca bundle.pem", 30);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(curl.argv(), (std::vector<std::string>{"-K", "-"}));
  EXPECT_EQ(curl.input(),
            "url = \"HTTPS://HOST:8200/v1/secret\"\n"
            "request = \"POST\"\n"
            "max-time = 30\n"
            "silent\n"
            "show-error\n"
            "write-out = \"\\\\n%{http_code}\"\n"
            "cacert = \"/etc/ca bundle.pem\"\n"
            "header = \"X-Vault-Token: s.abc\"\n"
            "header = \"X-Note: say \\\"hi\\\"\\tnow\"\n"
            "data-raw = \"@/etc/passwd\"\n");
}

TEST(HttpRequestConfig, PlainRequestHasNoCaLineAndBodyOnlyWhenGiven) {
  FakeCurl curl;
  curl.answer("\n204");
  ASSERT_TRUE(http::request("GET", " https://x/health", {}, std::nullopt, 5).ok());
  EXPECT_EQ(curl.input(),
            "url = \" https://x/health\"\n"
            "request = \"GET\"\n"
            "max-time = 5\n"
            "silent\n"
            "show-error\n"
            "write-out = \"\\\\n%{http_code}\"\n");

  ASSERT_TRUE(http::request("PUT", "http://x/", {{"A", "1"}}, "", 7).ok());
  EXPECT_THAT(curl.input(), ::testing::EndsWith("header = \"A: 1\"\ndata-raw = \"\"\n"));
}

TEST(HttpRequestConfig, PostFileNamesThePartAndLetsCurlReadTheFile) {
  FakeCurl curl;
  curl.answer("ok\n201");
  auto r = http::post_file("https://rp/api/import", {{"Authorization", "Bearer t"}}, "file", "/tmp/a \"b\".xml",
                           "report.xml", "application/xml", 60);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(curl.argv(), (std::vector<std::string>{"-K", "-"}));
  EXPECT_EQ(curl.input(),
            "url = \"https://rp/api/import\"\n"
            "request = \"POST\"\n"
            "max-time = 60\n"
            "silent\n"
            "show-error\n"
            "write-out = \"\\\\n%{http_code}\"\n"
            "header = \"Authorization: Bearer t\"\n"
            "form = \"file=@\\\"/tmp/a \\\\\\\"b\\\\\\\".xml\\\";filename=\\\"report.xml\\\";"
            "type=application/xml\"\n");
}

TEST(HttpRequestConfig, UrlCheckDecidesButNeverRewrites) {
  FakeCurl curl;
  curl.answer("\n200");
  for (const char* ok : {"HTTPS://HOST:8200/v1", "https://", "\u00a0http://x"}) {
    ASSERT_TRUE(http::request("GET", ok, {}, std::nullopt, 1).ok()) << ok;
    EXPECT_THAT(curl.input(), HasSubstr(std::string("url = \"") + ok + "\"\n"));
  }
  for (const char* bad : {"ftp://x", "http:/x", "", "  ", "httpx://y"}) {
    auto r = http::request_private("GET", bad, {}, std::nullopt, std::nullopt, 1);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().to_string(), "Request URL must be an absolute http(s):// URL.");
    auto h = http::head(bad, 1);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().to_string(), "Request URL must be an absolute http(s):// URL.");
    auto p = http::post_file(bad, {}, "f", "/x", "x", "text/plain", 1);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().to_string(), "Upload URL must be an absolute http(s):// URL.");
  }
}

TEST(HttpRequestConfig, UnsafeRequestPartsAreRefusedBeforeCurlStarts) {
  struct Case {
    const char* what;
    std::string method;
    http::Headers headers;
    std::optional<std::string> body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"value with LF",
       "GET",
       {{"X-A", "a\nX-Injected: 1"}},
       std::nullopt,
       "Value of request header X-A must not contain CR, LF or NUL characters."},
      {"value with CR",
       "GET",
       {{"X-A", "a\rb"}},
       std::nullopt,
       "Value of request header X-A must not contain CR, LF or NUL characters."},
      {"value with NUL",
       "GET",
       {{"X-A", std::string("a\0b", 3)}},
       std::nullopt,
       "Value of request header X-A must not contain CR, LF or NUL characters."},
      {"name from a file", "GET", {{"@/etc/headers", "x"}}, std::nullopt, "Request header name must be an HTTP token."},
      {"name with space", "GET", {{"X A", "x"}}, std::nullopt, "Request header name must be an HTTP token."},
      {"name with LF", "GET", {{"X\nB", "x"}}, std::nullopt, "Request header name must be an HTTP token."},
      {"empty name", "GET", {{"", "x"}}, std::nullopt, "Request header name must be an HTTP token."},
      {"method with CRLF", "GET / HTTP/1.1\r\nX: y", {}, std::nullopt, "Request method must be an HTTP token."},
      {"body with NUL", "POST", {}, std::string("a\0b", 3), "Request body must not contain NUL characters."},
  };
  FakeCurl curl;
  curl.answer("\n200");
  for (const auto& c : cases) {
    std::optional<std::string_view> body;
    if (c.body) body = *c.body;
    auto r = http::request(c.method, "https://x/", c.headers, body, 5);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().to_string(), c.error) << c.what;
  }
  EXPECT_FALSE(curl.ran());
  auto p = http::post_file("https://x/", {{"X-A", "a\nb"}}, "file", "/x", "x", "text/plain", 1);
  EXPECT_FALSE(p.ok());
  auto field = http::post_file("https://x/", {}, "a=b", "/x", "x", "text/plain", 1);
  EXPECT_FALSE(field.ok());
  EXPECT_FALSE(curl.ran());
}

TEST(HttpReply, AnswerReadingRules) {
  struct Case {
    std::string out;
    int code;
    std::string err;
    std::optional<std::uint16_t> status;  // nothing: the call fails
    std::string body_or_error;
  };
  const std::vector<Case> cases = {
      {"{\"a\": [1]}\n200", 0, "", 200, "{\"a\": [1]}"},
      {"a\nb\n404", 0, "", 404, "a\nb"},
      {"\n000", 7, "curl: (7) Failed to connect\n", 0, ""},
      {"abc", 0, "", 0, ""},
      {"x\n99999", 0, "", 0, "x"},
      {"x\n20x", 0, "", 0, "x"},
      {"x\n+201", 0, "", 201, "x"},
      {"x\n+", 0, "", 0, "x"},
      {"x\n-1", 0, "", 0, "x"},
      {"x\n 302 ", 0, "", 302, "x"},
      {"204", 0, "", 204, ""},
      {"bad \xff\xfe\n200", 0, "", 200, "bad \xef\xbf\xbd\xef\xbf\xbd"},
      {"oops\n500", 56, "curl: (56) Recv failure\n", 500, "oops"},
      {"", 6, "curl: (6) Could not resolve host: x\n", std::nullopt, "curl error: curl: (6) Could not resolve host: x"},
      {"", 6, "", std::nullopt, "curl error: "},
      // A transfer cut off after a 2xx status line is no reply.
      {"partial\n200", 18, "curl: (18) transfer closed with 9 bytes remaining to read\n", std::nullopt,
       "curl error: curl: (18) transfer closed with 9 bytes remaining to read"},
      {"partial\n204", 28, "", std::nullopt, "curl error: transfer failed (exit status 28)"},
  };
  FakeCurl curl;
  for (const auto& c : cases) {
    curl.answer(c.out, c.code, c.err);
    auto r = http::request("GET", "https://x/", {}, std::nullopt, 5);
    if (c.status) {
      ASSERT_TRUE(r.ok()) << c.out << " -> " << r.error().to_string();
      EXPECT_EQ(r->status, *c.status) << c.out;
      EXPECT_EQ(r->body, c.body_or_error) << c.out;
    } else {
      ASSERT_FALSE(r.ok()) << c.out;
      EXPECT_EQ(r.error().to_string(), c.body_or_error) << c.out;
    }
  }
}

TEST(HttpHead, ArgumentsAndStatusRules) {
  FakeCurl curl;
  curl.answer("HTTP/1.1 302 Found\r\nLocation: /b\r\n\r\nHTTP/1.1 200 OK\r\n\r\n\n200");
  auto r = http::head("https://mirror/x.zip", 10);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(curl.argv(), (std::vector<std::string>{"-sS", "-I", "-L", "--max-redirs", "10", "-w", "\n%{http_code}",
                                                   "--max-time", "10", "--", "https://mirror/x.zip"}));
  EXPECT_EQ(curl.input(), "");

  struct Case {
    std::string out;
    int code;
    std::string err;
    std::string error;
  };
  const std::vector<Case> failures = {
      {"\n000", 0, "", "curl error: no response"},
      {"\n000", 7, "curl: (7) Failed to connect\n", "curl error: curl: (7) Failed to connect"},
      {"HTTP/1.1 200 OK\r\n\r\n\n200", 28, "", "curl error: no response"},
      {"", 6, " curl: (6) Could not resolve host: m \n", "curl error: curl: (6) Could not resolve host: m"},
  };
  for (const auto& c : failures) {
    curl.answer(c.out, c.code, c.err);
    auto f = http::head("https://mirror/x.zip", 10);
    ASSERT_FALSE(f.ok()) << c.out;
    EXPECT_EQ(f.error().to_string(), c.error);
  }
}

TEST(HttpSpawn, MissingCurlAndBrokenPipeAreErrors) {
  test_support::TempDir empty;
  {
    test_support::ScopedEnv path("PATH", empty.path().string());
    auto r = http::request("GET", "https://x/", {}, std::nullopt, 5);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "Failed to spawn curl (is it installed?): No such file or directory");
    // The system error is the cause, not part of the error's own message.
    EXPECT_EQ(r.error().headline(), "Failed to spawn curl (is it installed?)");
    auto h = http::head("https://x/", 5);
    ASSERT_FALSE(h.ok());
    EXPECT_EQ(h.error().to_string(), "Failed to run curl (is it installed?): No such file or directory");
    EXPECT_EQ(h.error().headline(), "Failed to run curl (is it installed?)");
    auto p = http::post_file("https://x/", {}, "file", "/x", "x", "text/plain", 5);
    ASSERT_FALSE(p.ok());
    EXPECT_EQ(p.error().to_string(), "Failed to run curl: No such file or directory");
    EXPECT_EQ(p.error().headline(), "Failed to run curl");
  }
  // A curl that goes away without reading a configuration larger than a pipe buffer.
  FakeCurl curl;
  curl.exit_without_reading();
  http::Headers many(20000, {"X-Filler", std::string(50, 'x')});
  auto r = http::request("POST", "https://x/", many, std::nullopt, 5);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Broken pipe");
}

// ---- the text helpers ----

TEST(HttpText, QuotePercentEncodeHeaderSafe) {
  EXPECT_EQ(http::quote("a\"b\\c\td\ne\rf é"), "\"a\\\"b\\\\c\\td\\ne\\rf é\"");
  EXPECT_EQ(http::quote(""), "\"\"");
  EXPECT_EQ(http::percent_encode("a b/é~"), "a%20b%2F%C3%A9~");
  EXPECT_EQ(http::percent_encode("AZaz09-._~+&="), "AZaz09-._~%2B%26%3D");
  EXPECT_EQ(http::header_safe("Build 12\r\nBcc: x"), "Build 12Bcc: x");
  EXPECT_EQ(http::header_safe("\n\r"), "");
}

TEST(HttpText, FirstLine) {
  EXPECT_EQ((http::Response{500, "\n   \n  error: denied \nmore\n"}).first_line(), "error: denied");
  EXPECT_EQ((http::Response{500, "\r\nfirst\r\nsecond"}).first_line(), "first");
  EXPECT_EQ((http::Response{500, ""}).first_line(), "");
  EXPECT_EQ((http::Response{500, " \n\t\n"}).first_line(), "");
}

// ---- with real curl against a small server on 127.0.0.1 ----

class RealCurl : public ::testing::Test {
 protected:
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_.port()) + path; }
  test_support::NoProxy no_proxy_;
  PythonPeer server_{{test_support::source_file("tests/http/fake_http_server.py")}};
};

common::Json echo_of(const http::Response& r) { return common::Json::parse(r.body); }

TEST_F(RealCurl, GetSendsHeadersAndReadsTheReply) {
  auto r = http::request("GET", url("/echo?q=1"), {{"X-Token", "abc def"}}, std::nullopt, 10);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  const auto echo = echo_of(*r);
  EXPECT_EQ(echo["method"], "GET");
  EXPECT_EQ(echo["path"], "/echo?q=1");
  EXPECT_THAT(echo["headers"].dump(), HasSubstr("[\"X-Token\",\"abc def\"]"));

  auto missing = http::request("GET", url("/missing"), {}, std::nullopt, 10);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no");
}

TEST_F(RealCurl, PostBodyStartingWithAtIsSentAsIs) {
  const std::string body = "@/etc/passwd\nline two \"quoted\" \\ é";
  auto r = http::request_private("POST", url("/echo"), {{"Content-Type", "text/plain"}}, body, std::nullopt, 10);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  const auto echo = echo_of(*r);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], body);
  EXPECT_EQ(echo["content_type"], "text/plain");
}

TEST_F(RealCurl, BodyLongerThanAConfigurationLineIsSentAsIs) {
  // curl refuses configuration lines beyond about 100 KiB.
  std::string body = "@/etc/passwd\r\n\"q\" \\ \t é ";
  while (body.size() < 300 * 1024) body += "line " + std::to_string(body.size()) + "\n";
  auto r = http::request("POST", url("/echo"), {{"Content-Type", "text/plain"}}, body, 10);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  const auto echo = echo_of(*r);
  EXPECT_EQ(echo["method"], "POST");
  EXPECT_EQ(echo["body"], body);
}

TEST_F(RealCurl, PostFileUploadsTheFile) {
  test_support::TempDir dir;
  test_support::write_file(dir / "a;b \"c\".xml", "<testsuites/>");
  auto r = http::post_file(url("/upload"), {}, "file", (dir / "a;b \"c\".xml").string(), "report.xml",
                           "application/xml", 10);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  const auto echo = echo_of(*r);
  EXPECT_EQ(echo["method"], "POST");
  const std::string sent = echo["body"];
  EXPECT_THAT(sent, HasSubstr("name=\"file\"; filename=\"report.xml\""));
  EXPECT_THAT(sent, HasSubstr("Content-Type: application/xml"));
  EXPECT_THAT(sent, HasSubstr("<testsuites/>"));
}

TEST_F(RealCurl, HeadFollowsRedirects) {
  auto r = http::head(url("/redirect"), 10);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  auto missing = http::head(url("/missing"), 10);
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
}

TEST_F(RealCurl, TimeLimitThatExpires) {
  // Both waits run at once; each lasts the one-second limit.
  auto before_headers =
      std::async(std::launch::async, [&] { return http::request("GET", url("/slow-headers"), {}, std::nullopt, 1); });
  auto during_body =
      std::async(std::launch::async, [&] { return http::request("GET", url("/slow-body"), {}, std::nullopt, 1); });
  auto none = before_headers.get();
  ASSERT_TRUE(none.ok()) << none.error().to_string();
  EXPECT_EQ(none->status, 0);
  EXPECT_EQ(none->body, "");
  auto cut = during_body.get();
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error().to_string(), HasSubstr("curl error: curl: (28)"));
}

TEST(RealCurlNoServer, RefusedConnectionIsStatusZero) {
  test_support::NoProxy no_proxy;
  // A port held bound but not listening: connecting to it is refused, and no other test
  // can take it meanwhile.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
  auto r = http::request("GET", url, {}, std::nullopt, 5);
  ::close(fd);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 0);
  EXPECT_EQ(r->body, "");
  auto h = http::head(url, 5);
  ASSERT_FALSE(h.ok());
  EXPECT_THAT(h.error().to_string(), HasSubstr("curl error: curl: (7)"));
}

}  // namespace
