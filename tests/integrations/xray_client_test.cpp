// Xray access through real curl against a scripted fake: the token exchange and its
// cache, and the connection tests of both deployments.
#include <gtest/gtest.h>

#include <string>

#include "common/base64.h"
#include "integrations/fake_service.h"
#include "integrations/xray_client.h"
#include "support/fake_clock.h"
#include "support/test_keys.h"

namespace {

using test_support::answers;
using test_support::FakeService;

// Builds a token of three dot-separated parts in which just the middle one has content. The
// placeholders around it are enough because reading the expiry doesn't check the signature.
std::string jwt_with(const std::string& payload) { return "h." + common::base64::encode_url(payload) + ".s"; }

class XrayCloud : public ::testing::Test {
 protected:
  FakeService fake_;
  // Sends Cloud calls to the fake. The trailing slash is deliberate input: the requests must still
  // arrive at /api/v2/authenticate with a single slash. It is declared after fake_ because it
  // needs its address.
  test_support::ScopedEnv base_{std::string(integrations::kCloudBaseVar).c_str(), fake_.base() + "/api/v2/"};
  // Each test uses its own client id: the cache lives as long as the process.
  std::string id_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

// With an expiry of 1000, the clock at 939 leaves 61 seconds and the cached token is used; at 940
// exactly 60 are left and a new one is fetched.
TEST_F(XrayCloud, TokenIsCachedUntilSixtySecondsBeforeItsExpiry) {
  const std::string token = jwt_with(R"({"exp":1000})");
  // The service answers with a JSON string and a line break; the quotes and the break must not end
  // up in the token. The same answer serves the second exchange too.
  fake_.set_script({{"POST /api/v2/authenticate", answers({{200, "\"" + token + "\"\n"}})}});
  test_support::FakeClock clock(common::time_text::TimePoint{std::chrono::seconds(939)});
  EXPECT_EQ(*integrations::authenticate_cloud(id_, "s", false, clock), token);
  EXPECT_EQ(*integrations::authenticate_cloud(id_, "s", false, clock), token);  // 61 s left
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0]["body"], R"({"client_id":")" + id_ + R"(","client_secret":"s"})");
  EXPECT_EQ(fake_.requests()[0]["headers"]["content-type"], "application/json");
  clock.advance(std::chrono::seconds(1));  // exactly 60 s left
  EXPECT_TRUE(integrations::authenticate_cloud(id_, "s", false, clock).ok());
  EXPECT_EQ(fake_.requests().size(), 2u);
}

// The third argument forces a new exchange past the cache. If that fails, the earlier token has to
// survive, so one wrong secret doesn't throw away a working token.
TEST_F(XrayCloud, FailedForcedCallKeepsTheCachedToken) {
  fake_.set_script({{"POST /api/v2/authenticate", answers({{200, "first"}, {401, " bad secret \n"}, {201, "t"}})}});
  EXPECT_EQ(*integrations::authenticate_cloud(id_, "s", false), "first");
  EXPECT_EQ(integrations::authenticate_cloud(id_, "wrong", true).error().message(),
            "Xray authenticate failed (HTTP 401): bad secret");
  // A 201 is a failure here although it is a success code in HTTP, and its body is then reported
  // as the error text.
  EXPECT_EQ(integrations::authenticate_cloud(id_, "s", true).error().message(),
            "Xray authenticate failed (HTTP 201): t");
  // Served from the cache, as the count of three requests confirms. "first" has no readable expiry
  // and is cached all the same.
  EXPECT_EQ(*integrations::authenticate_cloud(id_, "s", false), "first");
  EXPECT_EQ(fake_.requests().size(), 3u);
}

TEST(XrayToken, ExpiryIsReadOnlyFromAnIntegerExp) {
  EXPECT_EQ(integrations::token_expiry(jwt_with(R"({"exp":1700000000})")), 1700000000);
  // Two parts are enough; the signature part may be missing.
  EXPECT_EQ(integrations::token_expiry("h." + common::base64::encode_url(R"({"exp":5})")), 5);
  // No dots, a payload that isn't JSON, no "exp", a fractional one, one given as text, and a
  // payload with "=" padding: each yields no expiry instead of an error.
  for (const std::string& bad : {std::string("nodots"), jwt_with("not json"), jwt_with(R"({"iat":1})"),
                                 jwt_with(R"({"exp":1.5})"), jwt_with(R"({"exp":"5"})"), std::string("h.e30=.s")}) {
    EXPECT_FALSE(integrations::token_expiry(bad)) << bad;
  }
}

TEST_F(XrayCloud, ConnectionTestsReportEachOutcome) {
  fake_.set_script({{"POST /api/v2/authenticate", answers({{200, "tok"}, {500, ""}})},
                    {"GET /rest/api/2/myself", answers({{200, "{}"}, {403, " denied "}})}});
  config::XrayAuth cloud{config::XrayAuth::Cloud{id_, "plain-secret"}};
  EXPECT_EQ(integrations::test_connection(test_support::test_keys(), cloud),
            std::make_pair(true, std::string("Authenticated with Xray Cloud.")));
  // The second test of the same client goes to the service again and sees its 500. A cached token
  // would hide that a credential has stopped working. With an empty body the message simply ends
  // after the colon.
  EXPECT_EQ(integrations::test_connection(test_support::test_keys(), cloud),
            std::make_pair(false, std::string("Xray authenticate failed (HTTP 500): ")));
  config::XrayAuth server{config::XrayAuth::Server{fake_.base() + "//", "pat"}};
  EXPECT_EQ(integrations::test_connection(test_support::test_keys(), server),
            std::make_pair(true, std::string("Authenticated with Jira (Server/DC).")));
  EXPECT_EQ(integrations::test_connection(test_support::test_keys(), server),
            std::make_pair(false, std::string("Jira responded HTTP 403: denied")));
  const auto reqs = fake_.requests();
  // Two token exchanges come first, so index 2 is the first call to Jira. The doubled slash at the
  // end of the base address is gone from its path.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[2]["path"], "/rest/api/2/myself");
  EXPECT_EQ(reqs[2]["headers"]["authorization"], "Bearer pat");
  // Nothing is expected to listen on this port, so the connection itself fails.
  config::XrayAuth closed{config::XrayAuth::Server{"http://127.0.0.1:1", "pat"}};
  // curl prints its status line "000" even when nothing answered.
  EXPECT_EQ(integrations::test_connection(test_support::test_keys(), closed),
            std::make_pair(false, std::string("Jira responded HTTP 0: ")));
}

}  // namespace
