/*
 * Checks how a request body becomes JSON: the Content-Type grammar, charsets, content encodings,
 * byte limits, text decoding, parser messages and nesting depth. The in-memory tests mostly build
 * a request with request(), pass it through outcome() and compare a single line of text, so a case
 * is just headers, a body and the expected line. The last two tests start the built program
 * through Served and send requests to its routes over TCP. Those must see Served::ready() succeed
 * before the first request, because the servers run in a process of their own.
 */
#include "net/json_body.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/dashboard_table.h"
#include "common/json_write.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "launcher/launcher_table.h"
#include "net/http_test_support.h"
#include "support/accounts.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace {

using Header = std::pair<std::string, std::string>;

// Adds no framing header of its own. A case with an empty body must therefore pass Content-Length
// or Transfer-Encoding itself if it means a body of no bytes; without either, the reader sees no
// body at all. The headers are taken by value so that the loop can move the strings out.
net::Request request(std::vector<Header> headers, std::string body) {
  net::Request r;
  r.method = "POST";
  for (auto& [k, v] : headers) r.headers.add(std::move(k), std::move(v));
  r.body = std::move(body);
  return r;
}

// One line naming what the reader answered: NotJson, Empty, Parsed <json>, or
// "<status> <body>".
std::string outcome(net::Request r) {
  // The reader gets this function's own copy of the request, so whatever it does to the body is
  // not seen by the caller. A test that checks the request afterwards has to call json_body()
  // directly.
  auto got = net::json_body(r);
  if (!got) {
    const net::Response resp = got.error().to_response();
    return std::to_string(resp.status) + " " + resp.body;
  }
  switch (got->kind) {
    case net::JsonBodyOutcome::Kind::kNotJson:
      return "NotJson";
    case net::JsonBodyOutcome::Kind::kEmpty:
      return "Empty";
    case net::JsonBodyOutcome::Kind::kParsed:
      return "Parsed " + common::compact(got->value);
  }
  // Reached only if the kind matches none of the cases above. The text equals no expected value,
  // so such a result fails the comparison.
  return "?";
}

// Makes a complete stream in one of three wrappings: gzip, zlib (gzip false), or bare deflate data
// (raw true, which overrides gzip). The zlib form is what HTTP means by "deflate"; the bare form
// is there to be refused.
std::string compress(std::string_view data, bool gzip, bool raw = false) {
  z_stream zs{};
  // zlib picks the wrapping from the window bits: a negative value means no header or trailer, 16
  // added means gzip, and the plain value means the zlib header and checksum.
  const int bits = raw ? -MAX_WBITS : gzip ? 16 + MAX_WBITS : MAX_WBITS;
  EXPECT_EQ(deflateInit2(&zs, 9, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // The whole input goes through a single deflate() call, which returns Z_STREAM_END only if the
  // output fits. The buffer is therefore sized to the worst case beforehand and cut to total_out
  // afterwards.
  std::string out(deflateBound(&zs, data.size()) + 32, '\0');
  // The cast only satisfies zlib's non-const pointer type; deflate() reads its input and does not
  // write to it.
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// A JSON text of exactly n bytes: a string of n - 2 letters.
std::string json_of_size(std::size_t n) { return "\"" + std::string(n - 2, 'a') + "\""; }

const Header kJson{"Content-Type", "application/json"};

TEST(ContentTypeGrammar, MediaTypeAndParameters) {
  struct Case {
    const char* header;
    const char* media_type;
    std::vector<std::pair<std::string, std::string>> params;
  };
  // The rows fix these rules: names are lower-cased but values keep their case, the first of two
  // equal names wins (x=1; x=2 gives 1), and a parameter without "=" is dropped while "x=" gives
  // an empty value. Text between a closing quote and the next ";" is ignored. A quote that is
  // never closed loses its own parameter and what follows it, yet keeps earlier ones: y=1 survives
  // before x="open, but not after it.
  const Case cases[] = {
      {"Application/JSON ; Charset=UTF-8", "application/json", {{"charset", "UTF-8"}}},
      {"application/json; charset=\"utf-8\"", "application/json", {{"charset", "utf-8"}}},
      {"text/plain;charset", "text/plain", {}},
      {"  text/plain  ", "text/plain", {}},
      {"text plain; a=1", "text plain", {{"a", "1"}}},
      {"; charset=utf-8", "", {{"charset", "utf-8"}}},
      {"a/b; x=1; x=2; Y = 3 ", "a/b", {{"x", "1"}, {"y", "3"}}},
      {"a/b; x; y=2", "a/b", {{"y", "2"}}},
      {"a/b; =v", "a/b", {{"", "v"}}},
      {"a/b; x=", "a/b", {{"x", ""}}},
      {"a/b; x=\"q\\\"t\" junk; y=1", "a/b", {{"x", "q\"t"}, {"y", "1"}}},
      {"a/b; x=\"open; y=1", "a/b", {}},
      {"a/b; y=1; x=\"open\\", "a/b", {{"y", "1"}}},
      {"a/b;;  ; x=1", "a/b", {{"x", "1"}}},
      {"\xC3\x80PPLICATION/JSON", "\xC3\xA0pplication/json", {}},  // full Unicode lower case
  };
  for (const auto& c : cases) {
    const auto ct = net::content_type(c.header);
    EXPECT_EQ(ct.media_type, c.media_type) << c.header;
    using Params = std::vector<std::pair<std::string, std::string>>;
    // Copied into a plain vector, so the comparison covers the order of the parameters as well as
    // their names and values.
    EXPECT_EQ(Params(ct.params.begin(), ct.params.end()), c.params) << c.header;
  }
}

TEST(JsonBody, MediaTypeCharsetAndPresenceOfABody) {
  struct Case {
    std::vector<Header> headers;
    std::string body;
    std::string expected;
  };
  // Together the rows fix the order of the checks. Presence of a body comes first: latin1 without
  // a body is NotJson, not 415. The charset comes before emptiness: latin1 with Content-Length: 0
  // is 415, not Empty. A header with parameters but no media type is refused with 415 once there
  // is a body, while a blank header counts as not JSON. The charset is compared without regard to
  // case, but UTF8 without the hyphen is not accepted, and the message shows the upper-cased name.
  const std::vector<Case> cases = {
      // No body at all is no JSON body, whatever the charset; a body of no bytes is empty.
      {{kJson}, "", "NotJson"},
      {{{"Content-Type", "application/json; charset=latin1"}}, "", "NotJson"},
      {{kJson, {"Content-Length", "0"}}, "", "Empty"},
      {{kJson, {"Transfer-Encoding", "chunked"}}, "", "Empty"},
      {{}, "{\"a\":1}", "NotJson"},
      {{{"Content-Type", "; charset=utf-8"}}, "{}", "415 {\"error\":\"Expected a JSON request body.\"}"},
      {{{"Content-Type", "; charset=utf-8"}}, "", "NotJson"},
      {{{"Content-Type", " \t"}}, "{}", "NotJson"},
      {{{"Content-Type", "text/plain"}}, "{}", "NotJson"},
      {{{"Content-Type", "application/vnd.api+json"}}, "{}", "NotJson"},
      {{{"Content-Type", "APPLICATION/JSON;CHARSET=UTF-8"}}, "{\"a\":1}", "Parsed {\"a\":1}"},
      {{{"Content-Type", "application/json; charset=UTF8"}},
       "{}",
       "415 {\"error\":\"unsupported charset \\\"UTF8\\\"\"}"},
      {{{"Content-Type", "application/json; charset=Latin1"}},
       "{}",
       "415 {\"error\":\"unsupported charset \\\"LATIN1\\\"\"}"},
      // Header bytes are read one per character; upper case is full Unicode (ß -> SS).
      {{{"Content-Type", "application/json; charset=\xDF"}},
       "{}",
       "415 {\"error\":\"unsupported charset \\\"SS\\\"\"}"},
      {{{"Content-Type", "application/json; charset="}}, "{}", "Parsed {}"},
      {{{"Content-Type", "application/json; charset=\"utf-8\""}}, "{}", "Parsed {}"},
      {{{"Content-Type", "application/json; charset=latin1"}, {"Content-Length", "0"}},
       "",
       "415 {\"error\":\"unsupported charset \\\"LATIN1\\\"\"}"},
  };
  for (const auto& c : cases) {
    // One row has no headers at all, so the failure text must test for that before it reads
    // headers[0].
    EXPECT_EQ(outcome(request(c.headers, c.body)), c.expected)
        << (c.headers.empty() ? "" : c.headers[0].second) << " / " << c.body;
  }
}

// NotJson is a successful outcome, not an error, and it must leave the body in place for whoever
// handles the request next. The request is kept in a variable here because outcome() would only
// touch a copy.
TEST(JsonBody, NotJsonLeavesTheBodyUnread) {
  auto r = request({{"Content-Type", "text/plain"}}, "{}");
  ASSERT_TRUE(net::json_body(r).ok());
  EXPECT_EQ(r.body, "{}");
}

TEST(JsonBody, ContentEncodings) {
  const std::string doc = "{\"name\":\"x\"}";
  const std::string parsed = "Parsed {\"name\":\"x\"}";
  std::string cut = compress(doc, true);
  // A gzip stream ends in an 8-byte trailer of checksum and length. Dropping 6 bytes leaves the
  // compressed data whole and only 2 bytes of the trailer, so the expected error shows that the
  // trailer is required too.
  cut.resize(cut.size() - 6);
  struct Case {
    std::string encoding;
    std::string body;
    std::string expected;
  };
  // The encoding name ignores case but is otherwise matched whole: a leading space, an alias or a
  // list is refused with 415. Several gzip members in a row are joined into one document, which is
  // why junk after a member is reported as a bad gzip header: it is read as the start of the next
  // one. A zlib stream has no such continuation, so there an extra byte is reported as trailing.
  // An empty body is Empty, not a broken gzip stream.
  const std::vector<Case> cases = {
      {"identity", doc, parsed},
      {"gzip", compress(doc, true), parsed},
      {"GZIP", compress(doc, true), parsed},
      {"deflate", compress(doc, false), parsed},
      {"gzip", compress("{\"name\":", true) + compress("\"x\"}", true), parsed},
      {"x-gzip", compress(doc, true), "415 {\"error\":\"unsupported content encoding \\\"x-gzip\\\"\"}"},
      {"br", doc, "415 {\"error\":\"unsupported content encoding \\\"br\\\"\"}"},
      {"gzip, deflate", doc, "415 {\"error\":\"unsupported content encoding \\\"gzip, deflate\\\"\"}"},
      {" gzip", doc, "415 {\"error\":\"unsupported content encoding \\\" gzip\\\"\"}"},
      {"deflate", compress(doc, false, true), "400 {\"error\":\"corrupt deflate stream\"}"},
      {"gzip", compress(doc, false), "400 {\"error\":\"invalid gzip header\"}"},
      {"gzip", doc, "400 {\"error\":\"invalid gzip header\"}"},
      {"gzip", cut, "400 {\"error\":\"unexpected end of file\"}"},
      {"gzip", compress(doc, true) + "junk", "400 {\"error\":\"invalid gzip header\"}"},
      {"deflate", compress(doc, false) + "x", "400 {\"error\":\"trailing bytes after the deflate stream\"}"},
      {"gzip", "", "Empty"},
  };
  for (const auto& c : cases) {
    // The declared length is the size of the encoded body, so the last row says Content-Length: 0
    // and is a body of no bytes rather than no body.
    EXPECT_EQ(
        outcome(request({kJson, {"Content-Encoding", c.encoding}, {"Content-Length", std::to_string(c.body.size())}},
                        c.body)),
        c.expected)
        << c.encoding;
  }
}

TEST(JsonBody, ByteLimits) {
  const std::string too_large = "413 {\"error\":\"request entity too large\"}";
  // The headers below spell this limit out as 102400 and 102401, so a change of the constant needs
  // those literals changed with it.
  const std::string at_limit = json_of_size(net::kDefaultJsonBodyLimit);
  const std::string over_limit = json_of_size(net::kDefaultJsonBodyLimit + 1);
  // Exactly the limit passes; one byte more is refused, by declared length or by size.
  EXPECT_EQ(outcome(request({kJson, {"Content-Length", "102400"}}, at_limit)).substr(0, 6), "Parsed");
  EXPECT_EQ(outcome(request({kJson, {"Content-Length", "102401"}}, over_limit)), too_large);
  // A chunked request declares no length, so here the refusal has to come from the size of the
  // body itself.
  EXPECT_EQ(outcome(request({kJson, {"Transfer-Encoding", "chunked"}}, over_limit)), too_large);
  // The declared length alone decides (the body is not looked at), "+" accepted.
  EXPECT_EQ(outcome(request({kJson, {"Content-Length", " +102401 "}}, "{}")), too_large);
  // This number does not fit in 64 bits. It is not taken as "over the limit": the header has no
  // effect and the two bytes of the body are parsed.
  EXPECT_EQ(outcome(request({kJson, {"Content-Length", "99999999999999999999999"}}, "{}")), "Parsed {}");

  // 200000 bytes inflated from a small gzip body: over the dashboard's limit, within the
  // launcher's.
  const std::string big = "[" + std::string(199998, ' ') + "]";
  const std::string gz = compress(big, true);
  // Guards the meaning of the next check: the received body is far below the limit, so a refusal
  // can only come from the inflated size.
  ASSERT_LT(gz.size(), 1000u);
  EXPECT_EQ(outcome(request({kJson, {"Content-Encoding", "gzip"}}, gz)), too_large);
  auto launcher = request({kJson, {"Content-Encoding", "gzip"}}, gz);
  // The limit travels with the request and replaces the default. The same gzip bytes that were
  // just refused inflate to 199998 spaces and two brackets, 200000 bytes, and now pass.
  launcher.json_body_limit = net::JsonBodyLimit{net::kLauncherJsonBodyLimit};
  EXPECT_EQ(outcome(std::move(launcher)), "Parsed []");
  auto deflated = request({kJson, {"Content-Encoding", "deflate"}}, compress(big, false));
  EXPECT_EQ(outcome(std::move(deflated)), too_large);

  // A 300000-byte identity body is refused on the launcher too; 200000 passes there.
  auto l300 = request({kJson}, json_of_size(300000));
  l300.json_body_limit = net::JsonBodyLimit{net::kLauncherJsonBodyLimit};
  EXPECT_EQ(outcome(std::move(l300)), too_large);
  auto l200 = request({kJson}, json_of_size(200000));
  l200.json_body_limit = net::JsonBodyLimit{net::kLauncherJsonBodyLimit};
  EXPECT_EQ(outcome(std::move(l200)).substr(0, 6), "Parsed");

  // More received bytes than the hard cap: refused whatever the encoding.
  auto capped = request({kJson, {"Content-Encoding", "gzip"}}, std::string(net::kMaxBodyBytes + 1, 'x'));
  // These bytes are no gzip stream and would otherwise answer 400 for an invalid header. Getting
  // 413 shows that the cap is checked before decoding starts.
  EXPECT_EQ(outcome(std::move(capped)), too_large);
}

// Covers the step from bytes to text as well as the parser. One byte order mark is stripped, so a
// body of nothing else is Empty, but a second one is a syntax error. A byte that is not valid
// UTF-8 becomes U+FFFD instead of failing the request. A key given twice in the top-level object
// is 422, while in an object inside a top-level array the last value wins.
TEST(JsonBody, TextDecodingAndParserMessages) {
  struct Case {
    std::string body;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF{\"a\":1}", "Parsed {\"a\":1}"},
      {"\xEF\xBB\xBF", "Empty"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF{}", "400 {\"error\":\"expected value at line 1 column 1\"}"},
      {"{\"a\":\"x\xFFy\"}", "Parsed {\"a\":\"x\xEF\xBF\xBDy\"}"},
      {"{\"a\":1,\"a\":2}", "422 {\"error\":\"duplicate field `a`\"}"},
      {"[{\"a\":1,\"a\":2}]", "Parsed [{\"a\":2}]"},
      {"x", "400 {\"error\":\"expected value at line 1 column 1\"}"},
      {"  ", "400 {\"error\":\"EOF while parsing a value at line 1 column 2\"}"},
      {"{\"a\":1}x", "400 {\"error\":\"trailing characters at line 1 column 8\"}"},
      {"[1,]", "400 {\"error\":\"trailing comma at line 1 column 4\"}"},
      {"{\"a\":1,}", "400 {\"error\":\"trailing comma at line 1 column 8\"}"},
      {"[", "400 {\"error\":\"EOF while parsing a list at line 1 column 1\"}"},
      {"[1", "400 {\"error\":\"EOF while parsing a list at line 1 column 2\"}"},
      {"[1,", "400 {\"error\":\"EOF while parsing a value at line 1 column 3\"}"},
      {"{", "400 {\"error\":\"EOF while parsing an object at line 1 column 1\"}"},
      {"{\"a\":1,", "400 {\"error\":\"EOF while parsing a value at line 1 column 7\"}"},
      {"\"abc", "400 {\"error\":\"EOF while parsing a string at line 1 column 4\"}"},
      {"{\n  \"a\" 1}", "400 {\"error\":\"expected `:` at line 2 column 7\"}"},
      {"[1 2]", "400 {\"error\":\"expected `,` or `]` at line 1 column 4\"}"},
      {"{\"a\":1 \"b\":2}", "400 {\"error\":\"expected `,` or `}` at line 1 column 8\"}"},
      {"trux", "400 {\"error\":\"expected ident at line 1 column 4\"}"},
      {"\"\\x\"", "400 {\"error\":\"invalid escape at line 1 column 3\"}"},
      {"01", "400 {\"error\":\"invalid number at line 1 column 2\"}"},
      {"1.x", "400 {\"error\":\"invalid number at line 1 column 3\"}"},
      {"1e999", "400 {\"error\":\"number out of range at line 1 column 1\"}"},
      {"\"a\x01\"",
       "400 {\"error\":\"control character (\\\\u0000-\\\\u001F) found while parsing a string at line 1 column 3\"}"},
      {"{1:2}", "400 {\"error\":\"key must be a string at line 1 column 2\"}"},
      {"\"\\udc00\"", "400 {\"error\":\"lone leading surrogate in hex escape at line 1 column 7\"}"},
      {"\"\\ud800\\u0041\"", "400 {\"error\":\"lone leading surrogate in hex escape at line 1 column 13\"}"},
      {"\"\\ud800x\"", "400 {\"error\":\"unexpected end of hex escape at line 1 column 8\"}"},
      {"\"\\ud83d\\ude00\"", "Parsed \"\xF0\x9F\x98\x80\""},
      {"-0", "Parsed -0.0"},
      {"[18446744073709551615,-5,1.5]", "Parsed [18446744073709551615,-5,1.5]"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(request({kJson}, c.body)), c.expected) << c.body;
}

TEST(JsonBody, NestingLimit) {
  // Gives depth arrays inside one another: nested(2) is [[]].
  const auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // 127 levels are the deepest accepted and 128 the first refused. Only the first 40 characters of
  // a refusal are compared, which leaves the position out of the test.
  EXPECT_EQ(outcome(request({kJson}, nested(127))).substr(0, 6), "Parsed");
  const std::string refused = outcome(request({kJson}, nested(128)));
  EXPECT_EQ(refused.substr(0, 40), "400 {\"error\":\"recursion limit exceeded a") << refused;
  // Both 100000-byte bodies are under the default size limit, so the parser itself has to stop.
  // The braces fail at the second character, where a key is expected, before depth matters; the
  // brackets run into the nesting limit.
  EXPECT_EQ(outcome(request({kJson}, std::string(100000, '{'))).substr(0, 40),
            "400 {\"error\":\"key must be a string at li");
  EXPECT_EQ(outcome(request({kJson}, std::string(100000, '['))).substr(0, 40),
            "400 {\"error\":\"recursion limit exceeded a");
}

// Unlike the reader's own refusals, a failure to receive the body is answered in plain text and
// not as a JSON error object.
TEST(JsonBody, BufferFailureIsPlainText) {
  const auto r = net::body_buffer_failure("connection reset");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "Failed to buffer the request body: connection reset");
  EXPECT_EQ(r.headers.get("content-type"), "text/plain; charset=utf-8");
}

}  // namespace

namespace {

// A route pattern with its parameters filled in.
std::string filled(std::string_view pattern) {
  std::string out;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{') {
      // Jumps to the closing brace, and the loop's increment then steps past it:
      // "/api/releases/{id}/sign" becomes "/api/releases/x1/sign". Relies on each "{" in a pattern
      // having its "}".
      i = pattern.find('}', i);
      out += "x1";
    } else {
      out += pattern[i];
    }
  }
  return out;
}

}  // namespace

// One project served behind the launcher by the built program: the launcher on
// `main_port`, the project's dashboard on `dashboard_port`.
struct Served {
  // The order of the members matters, since they are initialised from top to bottom: directories
  // and ports first, then the saved configuration that uses them, and the server last, so that the
  // file is written before the program starts. Destruction runs the other way, so the server goes
  // before its directories.
  test_support::TempDir root, project;
  std::uint16_t main_port = test_support::free_port(), dashboard_port = test_support::free_port();
  // Runs while the object is being constructed and may use only the members declared above it. A
  // constructor cannot make a test assertion fail cleanly, so the result is kept and reported by
  // ready().
  bool saved = [this] {
    config::RunnerConfig cfg;
    cfg.users = {test_support::account("root", "superAdmin")};
    cfg.projects = {{.name = "alpha", .path = project.path().string(), .port = dashboard_port}};
    return config::settings().save_runner_config(root.path(), cfg).ok();
  }();
  test_support::ServerProcess server{root.path(), {}, {}, {"--serve", "--port", std::to_string(main_port)}};

  // Must be true before a request is sent. It waits for the launcher's line and then the
  // dashboard's, as both ports have to be served; if the configuration was not saved, it returns
  // false without waiting.
  bool ready() {
    return saved && server.wait_for("  Launcher:  http://localhost:" + std::to_string(main_port) + "\n") &&
           server.wait_for("Dashboard running at http://localhost:" + std::to_string(dashboard_port));
  }
};

// Every route of the dashboard and the launcher is sent a body that gives a key twice,
// without a session (bodies are read first). Exactly the routes that read a JSON body
// refuse it with 422 and the record readers' text; the two routes read by the plain JSON
// extraction refuse a key of their record given twice in their own plain-text form.
TEST(JsonBody, AKeyGivenTwiceIsRefusedOnEveryRouteThatReadsABody) {
  // The duplicate is found in a nested object too, and the message names the inner key.
  EXPECT_EQ(outcome(request({kJson}, R"({"a":{"b":1,"b":2}})")), R"(422 {"error":"duplicate field `b`"})");

  Served served;
  ASSERT_TRUE(served.ready()) << served.server.startup();
  const std::uint16_t main_port = served.main_port, dashboard_port = served.dashboard_port;

  // One body serves for the routes of different records, because a repeated key is refused whether
  // or not the route's record has a field of that name. This is why the expected message names
  // username even on routes that have nothing to do with signing in.
  const std::string sign_in = R"({"username":"zzz","username":"root","password":"x"})";
  const std::string json_refusal = R"({"error":"duplicate field `username`"})";
  const auto plain_refusal = [](std::string_view key) {
    return "Failed to deserialize the JSON body into the target type: duplicate field `" + std::string(key) + "`";
  };
  // The routes that read a JSON body, and for the plain extraction the key it refuses.
  const std::map<std::string, std::string> dashboard_bodies = {
      {"PUT /api/admin/git/config", ""},
      {"POST /api/admin/git/test", ""},
      {"POST /api/admin/git/pull", ""},
      {"POST /api/run", ""},
      {"POST /api/webhook/workflows/{id}/run", ""},
      {"POST /api/schedules", ""},
      {"PUT /api/schedules/{id}", ""},
      {"POST /api/admin/users", ""},
      {"PUT /api/admin/users/{username}", ""},
      {"POST /api/admin/workflows", ""},
      {"PUT /api/admin/workflows/{id}", ""},
      {"POST /api/admin/project-settings", ""},
      {"POST /api/envfiles", ""},
      {"PUT /api/envfiles/{name}", ""},
      {"POST /api/auth/login", ""},
      {"POST /api/auth/change-password", ""},
      {"PUT /api/admin/auth-config", ""},
      {"POST /api/admin/auth-config/test", ""},
      {"POST /api/releases", ""},
      {"PUT /api/releases/{id}/runs", ""},
      {"POST /api/releases/{id}/sign", ""},
      {"POST /api/releases/{id}/reject", ""},
      {"PUT /api/secrets/config", ""},
      {"POST /api/secrets/test", "failure_mode"},
      {"PUT /api/admin/notifications/config", ""},
      {"POST /api/admin/notifications/test", ""},
      {"POST /api/admin/notifications/test-channel", ""},
      {"PUT /api/admin/grafana/config", ""},
      {"POST /api/admin/grafana/test", ""},
      {"PUT /api/admin/xray/config", ""},
      {"POST /api/admin/xray/test", ""},
      {"PUT /api/admin/reportportal/config", ""},
      {"POST /api/admin/reportportal/test", ""},
  };
  // The keys are looked up as text and must match the route table exactly, parameter names
  // included. An empty value means the usual JSON refusal; a non-empty one is the key to repeat on
  // a route with the plain-text refusal.
  const std::map<std::string, std::string> launcher_bodies = {
      {"POST /api/auth/login", ""},
      {"POST /api/auth/change-password", ""},
      {"POST /api/launcher/projects", ""},
      {"POST /api/launcher/projects/clone", ""},
      {"PUT /api/launcher/projects/clone", ""},
      {"PUT /api/launcher/projects/{name}", ""},
      {"POST /api/launcher/users", ""},
      {"PUT /api/launcher/users/{username}", ""},
      {"POST /api/launcher/ssh-key", "privateKey"},
  };
  std::vector<std::string> dashboard_rows, launcher_rows;
  for (const auto& row : app::dashboard_routes()) {
    dashboard_rows.push_back(std::string(row.method) + " " + std::string(row.pattern));
  }
  for (const auto& row : launcher::launcher_table()) {
    launcher_rows.push_back(std::string(row.method) + " " + std::string(row.pattern));
  }
  // Sends a repeated key to the non-GET rows of a route table and compares what is refused with
  // the expected list, in both directions: an unlisted route must not answer 422, and a listed one
  // must.
  const auto walk = [&](std::uint16_t port, const std::vector<std::string>& rows,
                        const std::map<std::string, std::string>& bodies) {
    std::set<std::string> refused;
    for (const std::string& row : rows) {
      const std::string method = row.substr(0, row.find(' '));
      // A row that appears in the table more than once is sent again only while it has not been
      // recorded as refused.
      if (method == "GET" || refused.count(row) != 0) continue;
      const auto plain = bodies.find(row);
      const bool plain_route = plain != bodies.end() && !plain->second.empty();
      // A plain route needs a key of its own record repeated, for example
      // {"privateKey":"a","privateKey":"b"}; the sign-in body would not produce the expected text
      // there.
      const std::string body =
          plain_route ? R"({")" + plain->second + R"(":"a",")" + plain->second + R"(":"b"})" : sign_in;
      const auto a =
          test_support::curl({"-X", method, "-H", "Content-Type: application/json", "--data-binary", body,
                              "http://127.0.0.1:" + std::to_string(port) + filled(row.substr(row.find(' ') + 1))});
      // Any status but 422 will do here. The request has no session and made-up parameters, so
      // what the route answers otherwise is not the point.
      if (plain == bodies.end()) {
        EXPECT_NE(a.status, 422) << row << ": " << a.body;
        continue;
      }
      EXPECT_EQ(a.status, 422) << row;
      EXPECT_EQ(a.body, plain_route ? plain_refusal(plain->second) : json_refusal) << row;
      refused.insert(row);
    }
    // Only listed routes enter the set, so equal sizes mean that each listed route was found in
    // the table. An entry left behind after a route is renamed or removed fails here.
    EXPECT_EQ(refused.size(), bodies.size());
  };
  walk(dashboard_port, dashboard_rows, dashboard_bodies);
  walk(main_port, launcher_rows, launcher_bodies);
}

// A body-less JSON request in its three framings, sent over TCP to the built program's
// dashboard, launcher and setup wizard. No body at all is no JSON body: a strict route
// answers 415, a lenient one reads an empty object. A body of no bytes (Content-Length: 0,
// a chunked body of no chunks) is an empty JSON body: a strict route answers 400, a
// lenient one again reads an empty object, so it answers as it does to {}.
TEST(JsonBody, NoBodyAndAnEmptyBodyOnTheStrictAndLenientRoutesOfEveryServer) {
  Served served;
  ASSERT_TRUE(served.ready()) << served.server.startup();
  // The wizard gets an empty directory with no saved configuration, unlike the root of Served, and
  // prints a setup token that its route needs.
  test_support::TempDir fresh;
  test_support::ServerProcess wizard(fresh.path(), {});
  ASSERT_TRUE(wizard.wait_for("  Setup token: ")) << wizard.startup();
  // The label is 15 characters long, so this is the start of the token, which runs to the end of
  // that line.
  const auto at = wizard.startup().find("  Setup token: ") + 15;
  const std::string token = wizard.startup().substr(at, wizard.startup().find('\n', at) - at);

  struct Framing {
    const char* name;
    std::string headers;
    std::string body;
    bool empty_body;  // false: no body at all
  };
  // The chunked case still sends bytes: a chunk of size zero and the blank line that ends the
  // body.
  const Framing framings[] = {
      {"no body at all", "", "", false},
      {"Content-Length: 0", "Content-Length: 0\r\n", "", true},
      {"a chunked body of no chunks", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", true},
  };
  struct Route {
    const char* server;
    int port;
    const char* path;
    bool strict;
    // Extra header lines for this route, each with its own line ending, since post() joins them as
    // they are.
    std::string headers;
  };
  const Route routes[] = {
      {"dashboard", served.dashboard_port, "/api/run", true, ""},
      {"dashboard", served.dashboard_port, "/api/auth/login", false, ""},
      {"launcher", served.main_port, "/api/launcher/projects", true, ""},
      {"launcher", served.main_port, "/api/auth/login", false, ""},
      {"wizard", wizard.port(), "/api/setup", true, "X-Setup-Token: " + token + "\r\n"},
  };
  // Each sign-in comes from an address of its own, so that the tries stay under the limit.
  int client = 0;
  // Writes the request by hand so that it carries exactly the framing under test, with no length
  // header added on the way. The header pieces end in CRLF themselves, so the single CRLF before
  // the body closes the header block. Five routes with four requests each use client numbers 1 to
  // 20.
  const auto post = [&](const Route& route, const std::string& headers, const std::string& body) {
    const std::string request = std::string("POST ") + route.path +
                                " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n"
                                "Content-Type: application/json\r\nX-Forwarded-For: 10.0.0." +
                                std::to_string(++client) + "\r\n" + route.headers + headers + "\r\n" + body;
    return test_support::raw_exchange(route.port, request);
  };
  for (const Route& route : routes) {
    // What the route answers to an empty object (a lenient sign-in: no such user).
    const std::string object = post(route, "Content-Length: 2\r\n", "{}");
    if (!route.strict) {
      // An unsuccessful sign-in still answers 200 and tells the failure in its body, so the
      // lenient checks below compare both the status and the body with this answer.
      EXPECT_EQ(test_support::answer_status(object), 200) << route.server << ": " << object;
    }
    for (const Framing& framing : framings) {
      SCOPED_TRACE(std::string(route.server) + " " + route.path + ", " + framing.name);
      const std::string answer = post(route, framing.headers, framing.body);
      if (!route.strict) {
        EXPECT_EQ(test_support::answer_status(answer), test_support::answer_status(object)) << answer;
        EXPECT_EQ(test_support::answer_body(answer), test_support::answer_body(object));
      } else if (framing.empty_body) {
        EXPECT_EQ(test_support::answer_status(answer), 400) << answer;
        EXPECT_EQ(test_support::answer_body(answer), R"({"error":"The request body must be a JSON object."})");
      } else {
        EXPECT_EQ(test_support::answer_status(answer), 415) << answer;
        EXPECT_EQ(test_support::answer_body(answer), R"({"error":"Expected a JSON request body."})");
      }
    }
  }
}
