/*
 * Checks VaultClient against a fake server: how it gets and keeps a token, reads secrets, caches
 * them and reports failures. A client logs in when it first needs a token, sends it with each
 * read, renews or replaces it as its lease runs down, and revokes it when destroyed if it came
 * from a login. Values are kept in two places: the client's own cache, which saves requests, and a
 * VaultReads shared by the clients of one instance, for stale answers. Revocation tests end the
 * client's scope before they look at the requests.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/json.h"
#include "secrets/vault_client.h"
#include "support/fake_clock.h"
#include "support/fake_vault.h"
#include "support/temp_dir.h"

namespace {

using common::Json;
using secrets::Reference;
using secrets::VaultClient;
using secrets::VaultConfig;
using test_support::FakeClock;
using test_support::FakeVault;

// The Vault read cache of the one instance these tests stand for, shared by every client.
secrets::VaultReads& instance_reads() {
  // Built on the first call and kept until the process ends, so entries stay from one test to the
  // next.
  static secrets::VaultReads reads;
  return reads;
}

const char* kLogin = "POST /v1/auth/approle/login";
const char* kRead = "GET /v1/kv/data/team/app";

Json answer(int status, Json body) { return Json{{"status", status}, {"json", std::move(body)}}; }
// The fake sends text as it is, which lets a test return a body that is not JSON.
Json text_answer(int status, std::string body) { return Json{{"status", status}, {"text", std::move(body)}}; }
// The lease is a Json value so that a test can send a wrong type. Null leaves the field out of the
// answer.
Json login_answer(const std::string& token, Json lease = 3600, bool renewable = false) {
  Json auth{{"client_token", token}, {"renewable", renewable}};
  if (!lease.is_null()) auth["lease_duration"] = lease;
  return answer(200, Json{{"auth", auth}});
}
// KV v2 puts the secret's fields under data.data, one level deeper than KV v1.
Json secret_answer(Json data) { return answer(200, Json{{"data", Json{{"data", std::move(data)}}}}); }

// The two ids are the ones the login body is checked against. A ttl of 0 turns the client's cache
// off.
VaultConfig approle(const FakeVault& fake, long ttl = 60, std::string ns = "") {
  VaultConfig c;
  c.addr = fake.url();
  c.namespace_ = std::move(ns);
  c.auth = secrets::AppRoleLogin{"role-1", "secret-1"};
  c.cache_ttl = std::chrono::seconds(ttl);
  return c;
}

// The client goes on using the clock and the cache it is given by reference, so both must outlive
// it. A test that moves time has to pass its own clock.
std::unique_ptr<VaultClient> client(VaultConfig c, const FakeClock* clock = nullptr,
                                    secrets::VaultReads& reads = instance_reads()) {
  auto r = clock ? VaultClient::create(std::move(c), reads, *clock) : VaultClient::create(std::move(c), reads);
  // EXPECT, because ASSERT can be used only in a function that returns void.
  EXPECT_TRUE(r.ok()) << r.error().to_string();
  return std::move(r).value();
}

Reference ref(const char* text) { return *Reference::parse(text); }

TEST(VaultClient, OneLoginAndOneReadServeTwoReadsWithinTheCacheTime) {
  FakeVault fake(Json{{kLogin, {login_answer("tok-1")}},
                      {kRead, {secret_answer({{"a", "1"}, {"b", 2}, {"c", true}, {"d", nullptr}})}}});
  {
    auto c = client(approle(fake, 60, "team-ns"));
    for (int i = 0; i < 2; ++i) {
      auto fields = c->read_path(ref("vault://kv/team/app#a"));
      ASSERT_TRUE(fields.ok()) << fields.error().to_string();
      // Only the string comes back. The number, the boolean and the null in the same secret give
      // no entry.
      EXPECT_EQ(*fields, (secrets::FieldMap{{"a", "1"}}));
    }
    EXPECT_EQ(c->token_is_renewable(), false);
  }
  // Taken after the inner scope has ended, so the revocation sent by the destructor is in the
  // list.
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 3u);  // login, read, revoke
  EXPECT_EQ(reqs[0]["path"], "/v1/auth/approle/login");
  EXPECT_EQ(reqs[0]["body"], R"({"role_id":"role-1","secret_id":"secret-1"})");
  EXPECT_EQ(reqs[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[0]["headers"]["x-vault-namespace"], "team-ns");
  EXPECT_EQ(reqs[1]["method"], "GET");
  EXPECT_EQ(reqs[1]["headers"]["x-vault-token"], "tok-1");
  EXPECT_EQ(reqs[1]["headers"]["x-vault-namespace"], "team-ns");
  EXPECT_EQ(reqs[2]["path"], "/v1/auth/token/revoke-self");
  EXPECT_EQ(reqs[2]["headers"]["x-vault-token"], "tok-1");
  EXPECT_EQ(reqs[2]["body"], "{}");
}

TEST(VaultClient, VersionedReadsAndAZeroLifetimeBypassTheClientCache) {
  FakeVault fake(Json{{kLogin, {login_answer("tok")}}, {kRead, {secret_answer({{"a", "1"}})}}});
  FakeClock clock;
  auto cached = client(approle(fake, 60), &clock);
  ASSERT_TRUE(cached->read_path(ref("vault://kv/team/app#a")).ok());
  // Each version has its own URL and so its own cache entry. The second version=2 read is answered
  // from the cache, which is why both counts are one. The fake serves both URLs from the route
  // without the query.
  ASSERT_TRUE(cached->read_path(ref("vault://kv/team/app#a?version=2")).ok());
  ASSERT_TRUE(cached->read_path(ref("vault://kv/team/app#a?version=2")).ok());
  EXPECT_EQ(fake.count("GET", "/v1/kv/data/team/app"), 1u);
  EXPECT_EQ(fake.count("GET", "/v1/kv/data/team/app?version=2"), 1u);
  clock.advance(std::chrono::seconds(61));  // past the lifetime: read again
  ASSERT_TRUE(cached->read_path(ref("vault://kv/team/app#a")).ok());
  EXPECT_EQ(fake.count("GET", "/v1/kv/data/team/app"), 2u);

  // With a lifetime of 0 each read goes to Vault: the two earlier requests and these two make
  // four.
  auto uncached = client(approle(fake, 0));
  ASSERT_TRUE(uncached->read_path(ref("vault://kv/team/app#a")).ok());
  ASSERT_TRUE(uncached->read_path(ref("vault://kv/team/app#a")).ok());
  EXPECT_EQ(fake.count("GET", "/v1/kv/data/team/app"), 4u);
  EXPECT_EQ(uncached->stale(ref("vault://kv/team/app#a"), "a"), std::nullopt);
  // ...yet the shared cache has the value, for clients with a lifetime.
  std::lock_guard lock(instance_reads().mutex);
  // The key is the namespace and the full read URL, so the same path on two servers gives two
  // entries. The map is read with its mutex held.
  EXPECT_EQ(instance_reads().entries.count({"", fake.url() + "/v1/kv/data/team/app"}), 1u);
}

TEST(VaultClient, StaleAnswersFromTheClientCacheAtAnyAgeAndFromReadsWithinTheLifetime) {
  FakeVault fake(Json{{kLogin, {login_answer("tok")}}, {kRead, {secret_answer({{"a", "old"}})}}});
  FakeClock clock;
  // Only reader fetches the value, so whatever other returns has come through the shared cache.
  auto reader = client(approle(fake, 60), &clock);
  auto other = client(approle(fake, 60), &clock);
  ASSERT_TRUE(reader->read_path(ref("vault://kv/team/app#a")).ok());
  clock.advance(std::chrono::seconds(30));
  auto own = reader->stale(ref("vault://kv/team/app#a"), "a");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->first, "old");
  EXPECT_GE(own->second, std::chrono::seconds(30));
  auto shared = other->stale(ref("vault://kv/team/app#a"), "a");
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(shared->first, "old");
  // A known path is not enough: the field asked for must be in the cached secret.
  EXPECT_EQ(other->stale(ref("vault://kv/team/app#a"), "missing"), std::nullopt);

  // The entry is now 10,830 seconds old. The client that read it still gives it out, but for a
  // client that knows it only through the shared cache it is too old.
  clock.advance(std::chrono::seconds(3 * 3600));
  EXPECT_TRUE(reader->stale(ref("vault://kv/team/app#a"), "a").has_value());
  EXPECT_FALSE(other->stale(ref("vault://kv/team/app#a"), "a").has_value());
}

// Two instances served by one process (two state roots, say) hand their clients caches of
// their own: what one instance read never answers for the other, nor does its write's
// forgetting reach the other's entry.
TEST(VaultClient, TwoInstancesInOneProcessShareNoReads) {
  FakeVault fake(Json{{kLogin, {login_answer("tok")}}, {kRead, {secret_answer({{"a", "one"}})}}});
  FakeClock clock;
  secrets::VaultReads first;
  secrets::VaultReads second;
  secrets::VaultReads third;
  const Reference secret = ref("vault://kv/team/app#a");
  // The two clients differ only in their cache. Namespace and URL are equal, so in one shared map
  // their entries would be the same.
  auto first_reader = client(approle(fake, 60), &clock, first);
  auto second_reader = client(approle(fake, 60), &clock, second);
  ASSERT_TRUE(first_reader->read_path(secret).ok());
  ASSERT_TRUE(second_reader->read_path(secret).ok());
  EXPECT_EQ(fake.count("GET", "/v1/kv/data/team/app"), 2u);

  // New clients start with empty caches of their own, so stale can answer only from the instance's
  // reads. The earlier readers hold their own copies, which would hide the effect of forget.
  auto first_next = client(approle(fake, 60), &clock, first);
  auto second_next = client(approle(fake, 60), &clock, second);
  auto fresh = client(approle(fake, 60), &clock, third);
  // forget takes the full read URL and not the reference, so it must be built with the address the
  // client uses.
  first_next->forget(secret.read_url(fake.url()));
  EXPECT_EQ(first_next->stale(secret, "a"), std::nullopt) << "forgotten in the first instance";
  const auto kept = second_next->stale(secret, "a");
  ASSERT_TRUE(kept.has_value()) << "the second instance keeps its own read";
  EXPECT_EQ(kept->first, "one");
  EXPECT_EQ(fresh->stale(secret, "a"), std::nullopt) << "a third instance has read nothing";
}

TEST(VaultClient, ARefusedReadLogsInAgainOnce) {
  // The order is login, refused read, second login, second read. A 403 can also mean that the
  // token is no longer valid, so the client tries a new one before it gives up.
  FakeVault fake(Json{{kLogin, {login_answer("tok-1"), login_answer("tok-2")}},
                      {kRead, {answer(403, {{"errors", {"permission denied"}}}), secret_answer({{"a", "1"}})}}});
  {
    auto c = client(approle(fake));
    auto fields = c->read_path(ref("vault://kv/team/app#a"));
    ASSERT_TRUE(fields.ok()) << fields.error().to_string();
    EXPECT_EQ(c->client_token().value_or(""), "tok-2");
  }
  EXPECT_EQ(fake.count("POST", "/v1/auth/approle/login"), 2u);
  const auto reqs = fake.requests();
  EXPECT_EQ(reqs.back()["path"], "/v1/auth/token/revoke-self");
  EXPECT_EQ(reqs.back()["headers"]["x-vault-token"], "tok-2");  // only the held token
  EXPECT_EQ(fake.count("POST", "/v1/auth/token/revoke-self"), 1u);

  // The fake repeats its single answers, so the new token is refused as well. The 403 is then
  // taken as a matter of policy and reported.
  FakeVault refused(Json{{kLogin, {login_answer("t")}}, {kRead, {answer(403, Json::object())}}});
  auto c = client(approle(refused));
  auto r = c->read_path(ref("vault://kv/team/app#a"));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "The vault refused to read kv/team/app - the token's policy does not grant it");
  EXPECT_EQ(refused.count("GET", "/v1/kv/data/team/app"), 2u);  // no third try
}

TEST(VaultClient, ReadFailuresNameMountAndPath) {
  // The 500 case skips the blank line and the leading spaces of the body, so its quote starts at
  // "internal error". The last case has the fields straight under data, which is the KV v1 layout.
  const std::pair<Json, std::string> cases[] = {
      {answer(404, {{"errors", Json::array()}}), "No secret at kv/team/app"},
      {text_answer(500, "\n  internal error \nmore"), "Vault returned 500 for kv/team/app: internal error"},
      {text_answer(200, "<html>"), "Vault returned a body that is not JSON: "},
      {answer(200, {{"data", {{"a", "1"}}}}), "Vault response had no data.data object - is the mount KV v2?"},
  };
  for (const auto& [reply, message] : cases) {
    FakeVault fake(Json{{kLogin, {login_answer("t")}}, {"GET /v1/kv/data/team/app", {reply}}});
    auto r = client(approle(fake))->read_path(ref("vault://kv/team/app#a?version=4"));
    ASSERT_FALSE(r.ok()) << message;
    // Only the start is compared, since a message may go on with details such as the parser's own.
    EXPECT_EQ(r.error().to_string().substr(0, message.size()), message);
  }
}

TEST(VaultClient, LoginFailuresAreReportedAndLeaveNoToken) {
  // An auth of null counts as present, so it fails at the client_token and not at the auth object.
  // A client_token that is a number is treated as if there were none.
  const std::pair<Json, std::string> cases[] = {
      {text_answer(400, "\n{\"errors\":[\"invalid role\"]}"),
       "Vault login failed with 400: {\"errors\":[\"invalid role\"]}"},
      {text_answer(200, "nope"), "Vault login returned a body that is not JSON: "},
      {answer(200, {{"data", nullptr}}), "Vault login response had no auth object"},
      {answer(200, {{"auth", {{"client_token", 5}}}}), "Vault login response carried no client_token"},
      {answer(200, {{"auth", nullptr}}), "Vault login response carried no client_token"},
  };
  for (const auto& [reply, message] : cases) {
    FakeVault fake(Json{{kLogin, {reply}}});
    {
      auto c = client(approle(fake));
      auto r = c->client_token();
      ASSERT_FALSE(r.ok()) << message;
      EXPECT_EQ(r.error().to_string().substr(0, message.size()), message);
      // No value is different from false, which is the answer for a held token that cannot be
      // renewed.
      EXPECT_EQ(c->token_is_renewable(), std::nullopt);
    }
    // Without a token the destructor has nothing to revoke.
    EXPECT_EQ(fake.count("POST", "/v1/auth/token/revoke-self"), 0u);
  }
}

TEST(VaultClient, TokenLifeFollowsTwoThirdsOfTheLease) {
  // A token is used for two thirds of its lease: 3600 seconds give 2400, and the 30 seconds of the
  // renewal give 20. After that it is renewed if it is renewable, otherwise replaced by a login.
  FakeVault fake(Json{
      {kLogin, {login_answer("renewable", 3600, true), login_answer("fresh", 3600, false)}},
      {"POST /v1/auth/token/renew-self", {answer(200, {{"auth", {{"lease_duration", 30}, {"renewable", false}}}})}}});
  FakeClock clock;
  auto c = client(approle(fake), &clock);
  EXPECT_EQ(c->client_token().value_or(""), "renewable");
  clock.advance(std::chrono::seconds(2399));
  EXPECT_EQ(c->client_token().value_or(""), "renewable");
  // One second before the 2400 mark, the login is still the only request.
  EXPECT_EQ(fake.requests().size(), 1u);
  clock.advance(std::chrono::seconds(2));  // 2401 s: renewed, same token, now valid for 20 s and not renewable
  EXPECT_EQ(c->client_token().value_or(""), "renewable");
  EXPECT_EQ(fake.count("POST", "/v1/auth/token/renew-self"), 1u);
  EXPECT_EQ(fake.requests().back()["headers"]["x-vault-token"], "renewable");
  // The renewal answer carries no client_token, so the held token stays, while its lifetime and
  // renewable flag are taken from the answer.
  EXPECT_EQ(c->token_is_renewable(), false);
  // The 20 seconds count from the renewal and not from the login, so the token is still good after
  // 19.
  clock.advance(std::chrono::seconds(19));
  EXPECT_EQ(c->client_token().value_or(""), "renewable");
  clock.advance(std::chrono::seconds(2));  // expired and not renewable: a new login
  EXPECT_EQ(c->client_token().value_or(""), "fresh");
  EXPECT_EQ(fake.count("POST", "/v1/auth/approle/login"), 2u);
}

TEST(VaultClient, AMissingOrOddLeaseKeepsATokenForOneSecond) {
  // One second is the lower limit for a token's life. Two thirds of a lease of 1 would be less,
  // and a missing, negative, fractional, text or zero lease ends up at the same limit.
  for (const Json& lease : {Json(nullptr), Json(-5), Json(1.5), Json("3600"), Json(0), Json(1)}) {
    FakeVault fake(Json{{kLogin, {login_answer("a", lease), login_answer("b", lease)}}});
    FakeClock clock;
    auto c = client(approle(fake), &clock);
    EXPECT_EQ(c->client_token().value_or(""), "a");
    // At exactly one second the token has run out, and as it is not renewable the client logs in
    // again.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(c->client_token().value_or(""), "b") << lease.dump();
  }
}

TEST(VaultClient, AFailedRenewalFallsBackToALogin) {
  // A lease of 3 gives two seconds of use, so at 3 the client tries a renewal. The answer has
  // status 200 but no auth object, which counts as a failure and leads to a login.
  FakeVault fake(Json{{kLogin, {login_answer("first", 3, true), login_answer("second", 3600)}},
                      {"POST /v1/auth/token/renew-self", {answer(200, {{"data", nullptr}})}}});
  FakeClock clock;
  auto c = client(approle(fake), &clock);
  EXPECT_EQ(c->client_token().value_or(""), "first");
  clock.advance(std::chrono::seconds(3));
  EXPECT_EQ(c->client_token().value_or(""), "second");
}

TEST(VaultClient, KubernetesLoginSendsTheTrimmedServiceAccountToken) {
  test_support::TempDir dir;
  // The file ends with a newline, which must not reach the jwt field.
  test_support::write_file(dir / "token", "jwt-text\n");
  FakeVault fake(Json{{"POST /v1/auth/kubernetes/login", {login_answer("k8s-tok")}}});
  VaultConfig cfg = approle(fake);
  cfg.auth = secrets::KubernetesLogin{"runner", (dir / "token").string()};
  EXPECT_EQ(client(cfg)->client_token().value_or(""), "k8s-tok");
  EXPECT_EQ(fake.requests().at(0)["body"], R"({"jwt":"jwt-text","role":"runner"})");

  // Creating the client still succeeds, because the token file is read only when a login is
  // needed.
  cfg.auth = secrets::KubernetesLogin{"runner", (dir / "missing").string()};
  auto r = client(cfg)->client_token();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Could not read the service account token at " + (dir / "missing").string() +
                                       ": No such file or directory");
  // A folder or bytes that are not text are no token either; nothing is sent.
  test_support::write_file(dir / "binary", std::string("jwt\xff\xfe"));
  for (const char* name : {"", "binary"}) {
    cfg.auth = secrets::KubernetesLogin{"runner", (dir / name).string()};
    auto bad = client(cfg)->client_token();
    ASSERT_FALSE(bad.ok()) << name;
    // headline leaves out the system's reason, which to_string adds after a colon.
    EXPECT_EQ(bad.error().headline(), "Could not read the service account token at " + (dir / name).string());
  }
  EXPECT_EQ(fake.count("POST", "/v1/auth/kubernetes/login"), 1u);
}

TEST(VaultClient, AFixedTokenMakesNoLoginAndIsNeverRevoked) {
  FakeVault fake(Json{{kRead, {secret_answer({{"a", "1"}})}}});
  {
    VaultConfig cfg = approle(fake);
    // Slashes at the end of the address are dropped, otherwise the request path would start with
    // extra ones.
    cfg.addr = fake.url() + "//";
    // A configured token was not issued to this client by a login, so the client does not revoke
    // it. The single read is the whole traffic.
    cfg.auth = secrets::TokenLogin{"fixed"};
    auto c = client(cfg);
    EXPECT_EQ(c->client_token().value_or(""), "fixed");
    ASSERT_TRUE(c->read_path(ref("vault://kv/team/app#a")).ok());
  }
  const auto reqs = fake.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/v1/kv/data/team/app");
  EXPECT_EQ(reqs[0]["headers"]["x-vault-token"], "fixed");
  EXPECT_FALSE(reqs[0]["headers"].contains("x-vault-namespace"));
}

TEST(VaultClient, HealthAcceptsStandbyAndPerformanceAnswersOnly) {
  const char* kHealth = "GET /v1/sys/health";
  // The answers are used in order, one for each health call. Vault sends 429 from a standby node,
  // so it counts as healthy, while 503 is an error.
  FakeVault fake(Json{{kHealth,
                       {answer(200, {{"version", "1.15.2"}, {"sealed", false}}),
                        answer(429, {{"version", "1.15.2+ent"}, {"sealed", false}}), answer(503, {{"sealed", true}}),
                        text_answer(200, "up")}}});
  VaultConfig cfg = approle(fake);
  cfg.addr += "//";
  auto c = client(cfg);
  auto h = c->health();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->version, "1.15.2");
  EXPECT_FALSE(h->enterprise);
  h = c->health();
  ASSERT_TRUE(h.ok());
  // The +ent suffix of the version marks an enterprise server.
  EXPECT_TRUE(h->enterprise);
  EXPECT_FALSE(h->sealed);
  h = c->health();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().to_string(), "Vault health check returned 503");
  h = c->health();
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().headline(), "The health endpoint returned a body that is not JSON");
  const auto reqs = fake.requests();
  EXPECT_EQ(reqs.at(0)["path"], "/v1/sys/health");
  // The health endpoint needs no token, so the client sends none and does not log in for it.
  EXPECT_FALSE(reqs.at(0)["headers"].contains("x-vault-token"));
}

TEST(VaultClient, TrustsOnlyTheConfiguredCaBundleAndRefusesAnUnreadableOne) {
  FakeVault fake(Json{{"GET /v1/sys/health", {answer(200, {{"version", "1.0.0"}})}}}, /*tls=*/true);
  VaultConfig cfg = approle(fake);
  // The fake's certificate is self-signed, so it can serve as its own authority.
  cfg.ca_bundle = fake.cert_path();
  auto h = client(cfg)->health();
  ASSERT_TRUE(h.ok()) << h.error().to_string();
  EXPECT_EQ(h->version, "1.0.0");
  cfg.ca_bundle.reset();
  EXPECT_FALSE(client(cfg)->health().ok());  // self-signed: refused without the bundle

  // An unreadable bundle is refused by create itself. An untrusted certificate, as in the step
  // before, shows up only when a request is made.
  cfg.ca_bundle = "/nonexistent/ca.pem";
  auto bad = VaultClient::create(cfg, instance_reads());
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "The CA bundle at /nonexistent/ca.pem cannot be read: No such file or directory");
}

TEST(VaultClient, UnwrapsASecretId) {
  const char* kUnwrap = "POST /v1/sys/wrapping/unwrap";
  FakeVault fake(Json{{kUnwrap,
                       {answer(200, {{"data", {{"secret_id", "sid-1"}}}}), answer(400, {{"errors", Json::array()}}),
                        answer(200, {{"data", {{"other", "x"}}}})}}});
  // This call needs no client and no login, because the wrapping token itself is sent as the Vault
  // token.
  auto r = secrets::unwrap_secret_id(fake.url() + "/", "ns1", std::nullopt, "wrap-tok");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "sid-1");
  const auto req = fake.requests().at(0);
  EXPECT_EQ(req["headers"]["x-vault-token"], "wrap-tok");
  EXPECT_EQ(req["headers"]["x-vault-namespace"], "ns1");
  EXPECT_EQ(req["body"], "{}");
  r = secrets::unwrap_secret_id(fake.url(), "", std::nullopt, "wrap-tok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(),
            "Unwrapping failed with 400. A wrapping token is single use: if it was already redeemed, "
            "somebody else has this secret_id and it must be reissued.");
  // Unwrapping can succeed and still yield something else, so a 200 answer is also checked for
  // secret_id.
  r = secrets::unwrap_secret_id(fake.url(), "", std::nullopt, "wrap-tok");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "The wrapped payload carried no secret_id - was the wrong thing wrapped?");
}

}  // namespace
