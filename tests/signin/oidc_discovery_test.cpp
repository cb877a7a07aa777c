// Provider discovery: the issuer rule, the fetch of the discovery document from the test
// provider on 127.0.0.1, the document rules, and the one-hour cache on a fake clock.
#include "signin/oidc_discovery.h"

#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/oidc_provider.h"

namespace {

using common::Json;
using test_support::FakeClock;
using test_support::Provider;
using namespace std::chrono_literals;

// Checks which issuers are accepted, then fetches discovery documents from a local provider whose
// answers each test changes through control. The fixture empties the metadata cache before each
// test, and its failure helper does so before each fetch, so those results reflect the provider's
// current answer. The cache test instead keeps entries and moves a fake clock, making the provider
// fail so that a success can come only from the cache.
TEST(OidcDiscovery, IssuerRule) {
  const std::pair<const char*, bool> cases[] = {
      {"http://localhost:8080/realms/x", true},
      {"http://127.0.0.1", true},
      {"http://[::1]:9000", true},
      {"  https://idp.example  ", true},
      {"https://", true},
      {"http://idp.example", false},
      {"http://localhost.example.com", false},
      {"http://127.0.0.1.nip.io", false},
      {"HTTPS://idp.example", false},
      {"", false},
      {"http://", false},
      {"ftp://localhost", false},
  };
  for (const auto& [issuer, allowed] : cases) EXPECT_EQ(signin::is_allowed_issuer(issuer), allowed) << issuer;
}

class Discovery : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a provider without a port is
    // reported once, here.
    ASSERT_NE(provider.port(), 0);
    signin::invalidate_cache();
  }
  config::OidcConfig config(std::string client = "c") const {
    config::OidcConfig c;
    // The extra slashes must be dropped before the document's address is formed and its issuer
    // compared; the tests expect endpoints without them.
    c.issuer = provider.issuer() + "///";
    c.client_id = std::move(client);
    return c;
  }
  std::string failure(const config::OidcConfig& c) {
    // Without this, a document cached by an earlier fetch could hide the answer under test.
    signin::invalidate_cache();
    auto r = signin::provider_metadata(c);
    return r.ok() ? "fetched" : r.error().headline();
  }
  Provider provider;
};

TEST_F(Discovery, ReadsTheDocumentAndRefusesUnusableOnes) {
  auto doc = signin::provider_metadata(config());
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(doc->token_endpoint, provider.issuer() + "/token");
  EXPECT_EQ(doc->end_session_endpoint, provider.issuer() + "/end-session");

  provider.control({{"discovery", {{"jwks_uri", nullptr}}}});
  EXPECT_EQ(failure(config()), "fetched") << "a document without jwks_uri is read";
  struct Case {
    const char* what;
    Json control;
    std::string message;
  };
  // A missing jwks_uri was accepted above, but one that is present must obey the endpoint rule, as
  // its last row shows. A missing token_endpoint makes the whole document unreadable. The 302 is
  // reported as a status, so redirects are not followed.
  const Case cases[] = {
      {"no token endpoint",
       {{"discovery", {{"token_endpoint", nullptr}}}},
       "The issuer's discovery document could not be parsed"},
      {"a number for an endpoint",
       {{"discovery", {{"authorization_endpoint", 5}}}},
       "The issuer's discovery document could not be parsed"},
      {"redirect", {{"discovery_status", 302}}, "Discovery returned HTTP 302"},
      {"server error", {{"discovery_status", 500}}, "Discovery returned HTTP 500"},
      {"another issuer",
       {{"issuer", "https://elsewhere.example"}},
       "The discovery document names another issuer than the configured one."},
      {"token endpoint in the clear",
       {{"discovery", {{"token_endpoint", "http://idp.example/token"}}}},
       std::string(signin::kEndpointRefused)},
      {"key set in the clear",
       {{"discovery", {{"jwks_uri", "http://idp.example/jwks"}}}},
       std::string(signin::kEndpointRefused)},
  };
  for (const Case& c : cases) {
    provider.control(c.control);
    EXPECT_EQ(failure(config()), c.message) << c.what;
  }
  config::OidcConfig nowhere;
  // Nothing is expected to listen on this loopback port, so the connection itself fails and no
  // HTTP status exists to report.
  nowhere.issuer = "http://127.0.0.1:1";
  EXPECT_EQ(failure(nowhere), "Could not reach the issuer's discovery endpoint");
  nowhere.issuer = "http://idp.example";
  EXPECT_EQ(failure(nowhere), "Issuer must be https (http is allowed only for localhost).");
  EXPECT_EQ(signin::test_connection(nowhere), std::make_pair(false, std::string(signin::kIssuerRefused)));
}

TEST_F(Discovery, CachedForLessThanAnHourPerIssuerAndClient) {
  FakeClock clock;
  ASSERT_TRUE(signin::provider_metadata(config(), clock).ok());
  // From here a fetch fails, so a success proves a cache hit and a failure proves a miss.
  provider.control({{"discovery_status", 500}});
  clock.advance(3599s);
  EXPECT_TRUE(signin::provider_metadata(config(), clock).ok()) << "served from the cache";
  EXPECT_FALSE(signin::provider_metadata(config("other-client"), clock).ok()) << "another client id, another entry";
  // The entry is now exactly 3600 seconds old, which is already too old. The failed fetch must
  // surface as an error, not fall back to the old document.
  clock.advance(1s);
  const auto stale = signin::provider_metadata(config(), clock);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().headline(), "Discovery returned HTTP 500");
  // An empty object lifts the 500. The success that follows at the same clock time shows that the
  // failure was not cached.
  provider.control(Json::object());
  ASSERT_TRUE(signin::provider_metadata(config(), clock).ok());
  provider.control({{"discovery_status", 500}});
  const auto tested = signin::test_connection(config());
  EXPECT_EQ(tested, std::make_pair(false, std::string("Discovery returned HTTP 500"))) << "the test always fetches";
}

}  // namespace
