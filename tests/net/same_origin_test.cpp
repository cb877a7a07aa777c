// The cross-origin check of state-changing requests: which origin is the server's own, the
// browser's marks, and the outer layer of every server answering 403 before any route runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "net/runtime.h"
#include "net/same_origin.h"
#include "net/shape.h"
#include "support/run_async.h"

namespace {

// One header as the tables spell it, {name, value}. request() moves both strings on, so it must
// work on its own copy of a row.
struct Field {
  std::string name;
  std::string value;
};

net::Request request(std::string method, std::vector<Field> fields, bool secure = false,
                     std::string peer = "203.0.113.9") {
  net::Request r;
  r.method = std::move(method);
  r.target = r.path = "/api/run/queue/clear";
  r.secure = secure;
  r.remote_addr = std::move(peer);
  r.headers.add("Host", "dash.example:3000");
  // `fields` was taken by value, so moving out of it leaves the caller's row whole; the table
  // below sends each row with seven methods.
  for (auto& f : fields) r.headers.add(std::move(f.name), std::move(f.value));
  return r;
}

// Runs each row with four writing methods, where the row decides the outcome, and with three
// reading ones, which must pass whatever the marks say.
TEST(SameOrigin, RefusesWritesThatABrowserMarksAsFromAnotherOrigin) {
  struct Case {
    const char* what;
    std::vector<Field> fields;
    bool secure;
    // Expected of the writing methods only.
    bool refused;
  };
  const Case cases[] = {
      {"no browser marks (curl, CI, the webhook)", {}, false, false},
      {"own origin", {{"Origin", "http://dash.example:3000"}}, false, false},
      {"own origin, host in another case", {{"Origin", "http://DASH.example:3000"}}, false, false},
      {"own origin over TLS", {{"Origin", "https://dash.example:3000"}}, true, false},
      {"another port of the same host", {{"Origin", "http://dash.example:3001"}}, false, true},
      {"another scheme", {{"Origin", "https://dash.example:3000"}}, false, true},
      {"plain origin to a TLS server", {{"Origin", "http://dash.example:3000"}}, true, true},
      {"another host", {{"Origin", "http://evil.example:3000"}}, false, true},
      {"the default port instead of the served one", {{"Origin", "http://dash.example"}}, false, true},
      {"opaque origin", {{"Origin", "null"}}, false, true},
      {"origin with a path", {{"Origin", "http://dash.example:3000/x"}}, false, true},
      {"origin with user info", {{"Origin", "http://a@dash.example:3000"}}, false, true},
      {"origin not a URL", {{"Origin", "dash.example:3000"}}, false, true},
      {"Sec-Fetch-Site same-origin", {{"Sec-Fetch-Site", "same-origin"}}, false, false},
      {"Sec-Fetch-Site none (typed by the user)", {{"Sec-Fetch-Site", "none"}}, false, false},
      {"Sec-Fetch-Site same-site", {{"Sec-Fetch-Site", "same-site"}}, false, true},
      {"Sec-Fetch-Site cross-site", {{"Sec-Fetch-Site", "cross-site"}}, false, true},
      {"Sec-Fetch-Site same-origin but a foreign Origin",
       {{"Sec-Fetch-Site", "same-origin"}, {"Origin", "http://dash.example:3001"}},
       false,
       true},
      {"own Origin but Sec-Fetch-Site same-site",
       {{"Sec-Fetch-Site", "same-site"}, {"Origin", "http://dash.example:3000"}},
       false,
       true},
      {"a foreign Referer alone does not refuse a write", {{"Referer", "http://dash.example:3001/x"}}, false, false},
      {"forwarded fields from an untrusted peer do not count",
       {{"Origin", "https://dash.example"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "dash.example"}},
       false,
       true},
  };
  for (const Case& c : cases) {
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
      const auto refused = net::cross_origin_refusal(request(method, c.fields, c.secure));
      // Compared both ways, so a needless refusal fails like a missing one. ASSERT ends the whole
      // test at the first wrong row.
      ASSERT_EQ(refused.has_value(), c.refused) << c.what << " " << method;
      if (!refused) continue;
      EXPECT_EQ(refused->status, 403);
      EXPECT_EQ(refused->body, R"({"error":"Cross-origin request refused"})");
    }
    for (const char* method : {"GET", "HEAD", "OPTIONS"}) {
      EXPECT_FALSE(net::cross_origin_refusal(request(method, c.fields, c.secure))) << c.what << " " << method;
    }
  }
}

TEST(SameOrigin, DefaultPortsAndTrustedProxiesNameTheOwnOrigin) {
  net::Request bare = request("POST", {{"Origin", "https://dash.example"}}, true);
  // Takes the place of the dash.example:3000 that request() added, although the name is written in
  // another case.
  bare.headers.set("host", "dash.example");
  EXPECT_FALSE(net::cross_origin_refusal(bare)) << "443 left out on both sides";
  bare.headers.set("host", "dash.example:443");
  EXPECT_FALSE(net::cross_origin_refusal(bare));
  // The brackets keep the colons of the address apart from the one before the port.
  net::Request v6 = request("POST", {{"Origin", "http://[::1]:3000"}});
  v6.headers.set("host", "[::1]:3000");
  EXPECT_FALSE(net::cross_origin_refusal(v6));

  // A TLS-terminating proxy on the same machine (127.0.0.0/8 is always trusted).
  const std::vector<Field> proxied = {
      {"Origin", "https://dash.example"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "dash.example"}};
  EXPECT_FALSE(net::cross_origin_refusal(request("POST", proxied, false, "127.0.0.1")));
  // With no forwarded host, the Host field still supplies dash.example:3000, and the first entry
  // of "https, http" supplies the scheme.
  EXPECT_FALSE(net::cross_origin_refusal(request(
      "POST", {{"Origin", "https://dash.example:3000"}, {"X-Forwarded-Proto", "https, http"}}, false, "127.0.0.1")))
      << "the proxy kept the Host field";
  // A trusted proxy changes what the own origin is, not the need to match it.
  EXPECT_TRUE(net::cross_origin_refusal(request(
      "POST",
      {{"Origin", "https://other.example"}, {"X-Forwarded-Proto", "https"}, {"X-Forwarded-Host", "dash.example"}},
      false, "127.0.0.1")));
  // Scheme, host and port agree on both sides here, yet the write is refused: a forwarded scheme
  // other than http or https must not make such an Origin the server's own.
  EXPECT_TRUE(net::cross_origin_refusal(
      request("POST", {{"Origin", "javascript://dash.example:3000"}, {"X-Forwarded-Proto", "javascript"}}, false,
              "127.0.0.1")));
}

// The second argument says whether Referer counts as a mark. Browsers usually send no Origin with
// a plain GET navigation, so Referer can be the only hint of the page it came from.
TEST(SameOrigin, NavigationsFromOtherPagesAreToldApartByRefererToo) {
  EXPECT_TRUE(net::from_other_origin(request("GET", {{"Referer", "http://dash.example:3001/page"}}), true));
  EXPECT_TRUE(net::from_other_origin(request("GET", {{"Referer", "http://dash.example:3001"}}), true));
  EXPECT_FALSE(net::from_other_origin(request("GET", {{"Referer", "http://dash.example:3001/page"}}), false));
  // Only the origin part of a Referer is compared; path, query and fragment do not matter, whereas
  // an Origin with a path is refused above.
  EXPECT_FALSE(net::from_other_origin(request("GET", {{"Referer", "http://dash.example:3000/settings?x#y"}}), true));
  EXPECT_TRUE(net::from_other_origin(request("GET", {{"Sec-Fetch-Site", "cross-site"}}), true));
  EXPECT_FALSE(net::from_other_origin(request("GET", {{"Sec-Fetch-Site", "same-origin"}}), true));
  EXPECT_FALSE(net::from_other_origin(request("GET", {}), true));
}

TEST(SameOrigin, TheOuterLayerRefusesBeforeAnyRouteRuns) {
  net::Runtime runtime{net::Runtime::Options{.io_threads = 1}};
  int reached = 0;
  // The coroutine reaches `reached` through its lambda object, so `handler` has to stay alive
  // until each answer is complete.
  const net::Handler handler = net::express_shape([&reached](net::Request) -> net::Async<net::Response> {
    ++reached;
    co_return net::Response::json(200, "{}");
  });
  const net::Response refused =
      test_support::run_to_end(runtime, handler(request("POST", {{"Sec-Fetch-Site", "same-site"}})));
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, R"({"error":"Cross-origin request refused"})");
  EXPECT_EQ(refused.headers.get("content-type").value_or(""), "application/json; charset=utf-8");
  // The 403 alone would not show this: the route could have run and had its answer replaced.
  EXPECT_EQ(reached, 0);
  EXPECT_EQ(
      test_support::run_to_end(runtime, handler(request("POST", {{"Origin", "http://dash.example:3000"}}))).status,
      200);
  EXPECT_EQ(test_support::run_to_end(runtime, handler(request("GET", {{"Sec-Fetch-Site", "cross-site"}}))).status, 200);
  // The own-origin POST and the cross-site GET got through; the refused POST added nothing.
  EXPECT_EQ(reached, 2);
}

}  // namespace
