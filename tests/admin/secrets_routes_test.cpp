// The secret-source settings routes on a real dashboard, against the fake Vault: reading
// and saving with masks and encrypted storage, the connection test, the field listing; and
// the settings checks of the merge on their own.
#include "admin/secrets_routes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "admin/admin_server.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "config/settings.h"
#include "secrets/secret_crypto.h"
#include "support/fake_program.h"
#include "support/fake_vault.h"
#include "support/full_disk.h"
#include "support/test_keys.h"

namespace {

using common::Json;
using test_support::account;
using test_support::AdminServer;
using test_support::done;
using test_support::FakeVault;
using test_support::refused;

// Exercises the routes that store and test a vault login and an external command as sources of
// secrets. Most tests script a FakeVault, start a dashboard server, send requests as a named
// account, and check the answer, the settings file or what the fake received. Secrets are stored
// sealed with the instance's key and shown as this mask; a client that sends the mask back asks to
// keep the stored value. The last two tests call merge_config directly, with candidate and stored
// settings and no server.
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

// Builds one scripted reply. A FakeVault script maps a method and path to a list of these, and the
// wrapping test below relies on them being played in order.
Json answer(int status, Json body) { return Json{{"status", status}, {"json", std::move(body)}}; }
// The reply says nothing of an enterprise edition, and the connection test then reports enterprise
// as false.
Json health(const std::string& version = "1.15.2") { return answer(200, {{"version", version}, {"sealed", false}}); }
// Passing false gives a login that works but cannot be renewed, which the connection test reports
// as a note rather than a failure.
Json login(bool renewable = true) {
  return answer(200, {{"auth", {{"client_token", "tok"}, {"lease_duration", 3600}, {"renewable", renewable}}}});
}

// One account for each role the tests need. Only sam has no project list; the instance-wide routes
// answer him and refuse ada, while eli may list fields and vera may not.
std::vector<config::User> accounts() {
  return {account("vera", "viewer", std::vector<std::string>{"shop"}),
          account("eli", "executor", std::vector<std::string>{"shop"}),
          account("ada", "admin", std::vector<std::string>{"shop"}), account("sam", "superAdmin")};
}

// The stored settings as the server wrote them, and their secrets decrypted.
config::SecretsConfig stored(const AdminServer& s) {
  // Settings without a secrets section give a default SecretsConfig, so callers need no check for
  // it.
  return config::settings().load_runner_config(s.instance().path()).secrets.value_or(config::SecretsConfig{});
}
// Decrypts with the key of this very instance, so a match also shows that the server sealed the
// value with that key.
std::string plain(const AdminServer& s, const std::string& sealed) {
  return secrets::decrypt_secret_with(s.instance().encryption_key(), sealed);
}
// The raw text serves two checks: that no clear secret was written, and that a refused save left
// the file exactly as it was.
std::string settings_text(const AdminServer& s) {
  return test_support::read_file(config::runner_config_path(s.instance().path()));
}

// A save body for a vault at `url` with AppRole role "r1".
Json vault_body(const std::string& url, const std::string& secret_id, const std::string& token = "") {
  // Namespace, CA bundle and login method are left out and take their defaults. The token is
  // always sent, so the default empty one clears a stored token.
  return Json{
      {"vault",
       {{"enabled", true}, {"url", url}, {"auth", {{"role_id", "r1"}, {"secret_id", secret_id}, {"token", token}}}}}};
}

// Stores vault settings for `url` in the instance before its server starts.
std::function<void(test_support::Instance&)> with_vault(const std::string& url, bool project_vault = true) {
  // Both values are captured by copy, because the lambda runs after this function has returned.
  return [url, project_vault](test_support::Instance& inst) {
    test_support::store_vault(inst, url, [](config::SecretsConfig& s, const test_support::Instance& i) {
      s.vault.auth.role_id = "r1";
      // Sealed with the instance's key so that the server can open it. A later test looks for
      // sid-1 in the login request.
      s.vault.auth.secret_id = secrets::encrypt_secret_with(i.encryption_key(), "sid-1");
    });
    config::Velmora doc;
    doc.project_settings.vault_enabled = project_vault;
    // The field listing is confined to this path, so the tests ask for paths inside it, beside it
    // and climbing out of it.
    doc.project_settings.vault_base_path = "vault://kv/team";
    ASSERT_TRUE(config::settings().save_velmora_in(inst.path(), inst.path(), doc).ok());
  };
}

// The steps build on each other on one server: defaults, a full save, saves with masks, refused
// saves. The copy taken after the full save is the reference for what the masks must keep.
TEST(SecretsRoutes, SaveStoresEncryptedAndReadShowsMasks) {
  AdminServer server(accounts());
  ASSERT_NE(server.port(), 0) << server.startup();
  // Secrets that are not set are shown as empty text, not as the mask, so a client can tell the
  // two apart.
  EXPECT_EQ(
      server.call("GET", "/api/secrets/config", "sam").body,
      R"({"env_files_default":"enabled","failure_mode":"fail","cache_ttl_secs_default":60,"vault":{"enabled":false,)"
      R"("url":"","namespace":"","ca_bundle":"","auth":{"method":"approle","role_id":"","secret_id":"",)"
      R"("kubernetes_role":"","jwt_path":"/var/run/secrets/kubernetes.io/serviceaccount/token","token":""}},)"
      R"("exec":{"enabled":false,"command":[],"timeout_secs":20}})");

  Json body = vault_body("http://127.0.0.1:8200", "s3cret", "t0k");
  // Words are matched with their case. CACHE and DISABLED are not refused but stored as the
  // defaults fail and enabled, as checked below.
  body["failure_mode"] = "CACHE";
  body["env_files_default"] = "DISABLED";
  body["exec"] = {{"enabled", true}, {"command", {"/bin/echo", "x"}}, {"timeout_secs", 5}};
  auto r = server.call("PUT", "/api/secrets/config", "sam", common::compact(body));
  EXPECT_EQ(r.body, done("Secrets settings saved."));
  const auto first = stored(server);
  EXPECT_TRUE(first.vault.auth.secret_id.starts_with("$enc$"));
  EXPECT_TRUE(first.vault.auth.token.starts_with("$enc$"));
  EXPECT_EQ(plain(server, first.vault.auth.secret_id), "s3cret");
  EXPECT_EQ(plain(server, first.vault.auth.token), "t0k");
  EXPECT_EQ(first.failure_mode, "fail");
  EXPECT_EQ(first.env_files_default, "enabled");
  const std::string text = settings_text(server);
  // The key wrapped_secret_id must not reach the file either, not even with an empty value.
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("wrapped_secret_id"), std::string::npos);

  r = server.call("GET", "/api/secrets/config", "sam");
  auto shown = common::parse(r.body);
  ASSERT_TRUE(shown.ok()) << r.body;
  EXPECT_EQ((*shown)["vault"]["auth"]["secret_id"], kMask);
  EXPECT_EQ((*shown)["vault"]["auth"]["token"], kMask);
  EXPECT_EQ((*shown)["vault"]["auth"]["role_id"], "r1");
  EXPECT_EQ((*shown)["exec"]["command"], Json({"/bin/echo", "x"}));

  // The masks sent back to the same vault keep the stored values; a body without "exec"
  // keeps the stored provider, "exec": {} resets it.
  r = server.call("PUT", "/api/secrets/config", "sam",
                  common::compact(vault_body("http://127.0.0.1:8200", kMask, kMask)));
  EXPECT_EQ(r.body, done("Secrets settings saved."));
  // The sealed texts are compared, not the decrypted ones, so the stored value must have been
  // carried over as it stood.
  EXPECT_EQ(stored(server).vault.auth.secret_id, first.vault.auth.secret_id);
  EXPECT_EQ(stored(server).vault.auth.token, first.vault.auth.token);
  EXPECT_TRUE(stored(server).exec.enabled);
  // This body has no token argument, so it sends the mask for the secret_id and empty text for the
  // token: the first is kept, the second cleared.
  body = vault_body("http://127.0.0.1:8200", kMask);
  body["exec"] = Json::object();
  EXPECT_EQ(server.call("PUT", "/api/secrets/config", "sam", common::compact(body)).body,
            done("Secrets settings saved."));
  EXPECT_FALSE(stored(server).exec.enabled);
  // An empty exec object brings back the default timeout of 20 in place of the 5 saved earlier.
  EXPECT_EQ(stored(server).exec.timeout_secs, 20u);
  EXPECT_TRUE(stored(server).vault.auth.token.empty());

  // A mask towards another vault, namespace, method or role would hand the stored secret
  // to someone else: refused, nothing saved.
  const std::string before = settings_text(server);
  Json other_url = vault_body("http://localhost:8200", kMask);
  Json other_role = vault_body("http://127.0.0.1:8200", kMask);
  other_role["vault"]["auth"]["role_id"] = "r2";
  Json other_namespace = vault_body("http://127.0.0.1:8200", kMask);
  other_namespace["vault"]["namespace"] = "team";
  // Each body differs from the stored settings in one point only, so each refusal can be put down
  // to that point.
  for (const Json& b : {other_url, other_role, other_namespace}) {
    r = server.call("PUT", "/api/secrets/config", "sam", common::compact(b));
    EXPECT_EQ(r.body,
              refused("The stored secret_id is kept only for the same vault URL, namespace, login method and role. "
                      "Enter it again."))
        << b;
  }
  EXPECT_EQ(settings_text(server), before);

  // An administrator of the project may not touch the instance-wide sources.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/secrets/config"}, {"PUT", "/api/secrets/config"}, {"POST", "/api/secrets/test"}}) {
    // The PUT and POST send a well-formed body, so the 403 comes from ada's role and not from a
    // body check.
    r = server.call(method, path, "ada", method == "GET" ? std::nullopt : std::optional<std::string>("{}"));
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, R"({"error":"Forbidden"})") << path;
  }
}

TEST(SecretsRoutes, SaveRedeemsAWrappingTokenOnce) {
  // The first unwrap succeeds and the second fails, as with a real single-use token.
  FakeVault fake(Json::object({{"POST /v1/sys/wrapping/unwrap",
                                {answer(200, {{"data", {{"secret_id", "from-wrap"}}}}),
                                 answer(400, {{"errors", {"wrapping token is not valid"}}})}}}));
  AdminServer server(accounts());
  // The secret_id is sent empty, so the stored one can only come from the unwrapping.
  Json body = vault_body(fake.url(), "");
  body["vault"]["enabled"] = false;  // redeemed even with the vault switched off
  body["vault"]["wrapped_secret_id"] = "wrap-1";
  auto r = server.call("PUT", "/api/secrets/config", "sam", common::compact(body));
  EXPECT_EQ(r.body, done("Secrets settings saved."));
  EXPECT_EQ(plain(server, stored(server).vault.auth.secret_id), "from-wrap");
  EXPECT_EQ(settings_text(server).find("wrapped_secret_id"), std::string::npos);
  const auto requests = fake.requests();
  // A single request means that saving only unwraps; it makes no health check and no login.
  ASSERT_EQ(requests.size(), 1u);
  // Vault takes the wrapping token itself as the request's token for an unwrap call.
  EXPECT_EQ(requests[0]["headers"]["x-vault-token"], "wrap-1");
  EXPECT_EQ(server.call("GET", "/api/secrets/config", "sam").body.find("wrapped_secret_id"), std::string::npos);

  const std::string before = settings_text(server);
  // The same body again meets the scripted 400. The save is refused as a whole, and the secret_id
  // from the first redemption stays stored.
  r = server.call("PUT", "/api/secrets/config", "sam", common::compact(body));
  EXPECT_EQ(r.body, refused("Unwrapping failed with 400. A wrapping token is single use: if it was already redeemed, "
                            "somebody else has this secret_id and it must be reissued."));
  EXPECT_EQ(settings_text(server), before);
}

TEST(SecretsRoutes, AFailedSaveNamesTheSpentWrappingToken) {
  FakeVault fake(
      Json::object({{"POST /v1/sys/wrapping/unwrap", {answer(200, {{"data", {{"secret_id", "from-wrap"}}}})}}}));
  // Optional because the folder to cover is known only once the instance exists. Declared before
  // the server, it is destroyed after it, so the small disk stays in place while the server runs.
  std::optional<test_support::FullDisk> disk;
  AdminServer server(accounts(), [&](test_support::Instance& inst) {
    const auto dir = config::runner_config_path(inst.path()).parent_path();
    // Read before the mount, because a file system mounted on this folder hides the files already
    // there. The text is then written back onto the new disk so that the server finds its
    // settings.
    const std::string settings = test_support::read_file(dir / "settings.json");
    disk.emplace(test_support::DiskKind::kTmpfs, dir);
    test_support::write_file(dir / "settings.json", settings);
  });
  // This comes before the port check: where the disk cannot be set up, the test is skipped rather
  // than failed.
  if (!disk->unavailable().empty()) GTEST_SKIP() << disk->unavailable();
  ASSERT_NE(server.port(), 0) << server.startup();
  // Filled only after the start, so that the save is the step that runs out of space.
  disk->fill();
  Json body = vault_body(fake.url(), "");
  body["vault"]["wrapped_secret_id"] = "wrap-1";
  const auto r = server.call("PUT", "/api/secrets/config", "sam", common::compact(body));
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.body.find("settings.json could not be written; nothing was saved: "), std::string::npos) << r.body;
  // The token is redeemed before the file is written, so a failed write loses the secret_id it
  // gave. The answer has to say so, or the user would try again with a spent token.
  EXPECT_NE(r.body.find("The response-wrapping token was redeemed and cannot be used again"), std::string::npos)
      << r.body;
  disk->free();
}

TEST(SecretsRoutes, SetAsideSettingsSpendNoWrappingToken) {
  FakeVault fake(
      Json::object({{"POST /v1/sys/wrapping/unwrap", {answer(200, {{"data", {{"secret_id", "from-wrap"}}}})}}}));
  AdminServer server(accounts());
  ASSERT_NE(server.port(), 0) << server.startup();
  // Damaged after the start, so the save request is what meets the unreadable settings.
  test_support::write_file(config::runner_config_path(server.instance().path()), "{not json");
  Json body = vault_body(fake.url(), "");
  body["vault"]["wrapped_secret_id"] = "wrap-1";
  const auto r = server.call("PUT", "/api/secrets/config", "sam", common::compact(body));
  EXPECT_EQ(r.status, 503);
  // The settings are checked before the vault is contacted. In the other order the single-use
  // token would be spent on a save that cannot succeed.
  EXPECT_EQ(fake.requests().size(), 0u);
}

// One row of the connection test. A vault URL in the body stays empty in the table, because the
// fake's address is known only once the loop has started it.
struct TestCase {
  std::string what;
  Json fake_script;
  std::optional<Json> body;  // none: no Content-Type, the stored settings are tested
  // The whole expected body. The status cannot tell success from failure, since it is 200 in every
  // row.
  std::string answer;
};

TEST(SecretsRoutes, ConnectionTestAnswers) {
  const Json plain_health = {{"GET /v1/sys/health", {health()}}, {"POST /v1/auth/approle/login", {login()}}};
  // Sets off two of the three notes, with a namespace on a vault that is not enterprise and a
  // wrapping token. The third comes from that row's login, which cannot be renewed. The warning
  // joins them with blanks in a fixed order.
  Json with_namespace = vault_body("", "other-sid");
  with_namespace["vault"]["namespace"] = "team";
  with_namespace["vault"]["wrapped_secret_id"] = "wrap-1";
  // A missing body and an empty object differ: the first tests the stored vault, the second the
  // default settings, which have no vault, although one is stored in that row too.
  const std::vector<TestCase> cases = {
      {"stored settings", plain_health, std::nullopt,
       R"({"enterprise":false,"sealed":false,"success":true,"version":"1.15.2","warning":null})"},
      {"the defaults", plain_health, Json::object(), refused("No vault is configured.")},
      {"exec only", plain_health, Json{{"exec", {{"enabled", true}, {"command", {"/bin/true"}}}}},
       refused("The exec provider is configured. It cannot be probed without reading a real secret, so use a "
               "workflow dry run instead.")},
      {"all three notes",
       {{"GET /v1/sys/health", {health()}}, {"POST /v1/auth/approle/login", {login(false)}}},
       with_namespace,
       R"({"enterprise":false,"sealed":false,"success":true,"version":"1.15.2","warning":")" +
           std::string(admin::kNamespaceIgnored) + " " + std::string(admin::kNotRenewable) + " " +
           std::string(admin::kWrappingLeftAlone) + "\"}"},
      {"health fails",
       {{"GET /v1/sys/health", {answer(500, Json::object())}}},
       std::nullopt,
       refused("Vault health check returned 500")},
      {"login fails",
       {{"GET /v1/sys/health", {health()}},
        {"POST /v1/auth/approle/login", {answer(400, {{"errors", {"invalid secret id"}}})}}},
       std::nullopt,
       refused(
           R"(Vault is reachable, but the login failed: Vault login failed with 400: {\"errors\": [\"invalid secret id\"]})")},
  };
  for (const auto& c : cases) {
    // Fake and server are new for each row, so scripted replies and stored settings do not carry
    // over.
    FakeVault fake(c.fake_script);
    AdminServer server(accounts(), with_vault(fake.url()));
    std::optional<std::string> body;
    if (c.body) {
      Json b = *c.body;
      // Indexing a missing key would add it to the object, and the rows without a vault would then
      // no longer test that case.
      if (b.contains("vault")) b["vault"]["url"] = fake.url();
      body = common::compact(b);
    }
    const auto r = server.call("POST", "/api/secrets/test", "sam", body);
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
    // A connection test must not redeem a wrapping token, as that would use it up before the save
    // that needs it.
    EXPECT_EQ(fake.count("POST", "/v1/sys/wrapping/unwrap"), 0u) << c.what;
  }
}

TEST(SecretsRoutes, ConnectionTestSendsNoStoredSecretElsewhere) {
  FakeVault home({{"GET /v1/sys/health", {health()}}, {"POST /v1/auth/approle/login", {login()}}});
  // This vault would accept a login just as well, so the absence of requests below comes from the
  // refusal and not from a vault that fails.
  FakeVault elsewhere({{"GET /v1/sys/health", {health()}}, {"POST /v1/auth/approle/login", {login()}}});
  AdminServer server(accounts(), with_vault(home.url()));
  // The mask against the stored vault tests the stored secret_id.
  auto r = server.call("POST", "/api/secrets/test", "sam", common::compact(vault_body(home.url(), kMask)));
  EXPECT_EQ(r.body, R"({"enterprise":false,"sealed":false,"success":true,"version":"1.15.2","warning":null})");
  // Asserted first, because the loop below would pass without checking anything if no login had
  // been made.
  ASSERT_EQ(home.count("POST", "/v1/auth/approle/login"), 1u);
  for (const auto& req : home.requests()) {
    if (req["path"] == "/v1/auth/approle/login") {
      EXPECT_NE(req["body"].get<std::string>().find("sid-1"), std::string::npos);
    }
  }
  r = server.call("POST", "/api/secrets/test", "sam", common::compact(vault_body(elsewhere.url(), kMask)));
  EXPECT_EQ(r.body,
            refused("The stored secret_id is kept only for the same vault URL, namespace, login method and role. "
                    "Enter it again."));
  // Not even the health check goes out: the mask is refused before the other vault is contacted.
  EXPECT_EQ(elsewhere.requests().size(), 0u);
}

TEST(SecretsRoutes, ConnectionTestBodyRefusals) {
  AdminServer server(accounts());
  struct Bad {
    std::string content_type;
    std::string body;
    int status;
    // Only the start of the answer is compared, which leaves open any detail that follows it.
    std::string starts;
  };
  // Three stages of refusal: content type 415, JSON syntax 400, value types 422. Here "60" for a
  // number or "true" for a flag is an error, unlike in the project settings form, where such
  // values are read or replaced by a default.
  const Bad cases[] = {
      {"text/plain", "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"application/json", "{", 400, "Failed to parse the request body as JSON"},
      {"application/json", R"({"cache_ttl_secs_default":"60"})", 422,
       "Failed to deserialize the JSON body into the target type"},
      {"application/json", R"({"vault":{"enabled":"true"}})", 422,
       "Failed to deserialize the JSON body into the target type"},
  };
  for (const auto& c : cases) {
    // curl is called directly so that each row can choose its own content type; sam's cookie keeps
    // the session out of the question.
    const auto r = test_support::curl({"-X", "POST", "-H", server.instance().cookie("sam"), "-H",
                                       "Content-Type: " + c.content_type, "--data-binary", c.body,
                                       "http://127.0.0.1:" + std::to_string(server.port()) + "/api/secrets/test"});
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
  }
}

TEST(SecretsRoutes, FieldListingStaysInsideTheProjectBasePath) {
  FakeVault fake({{"POST /v1/auth/approle/login", {login()}},
                  {"GET /v1/kv/data/team/app", {answer(200, {{"data", {{"data", {{"user", "u"}, {"pass", "p"}}}}}})}},
                  {"GET /v1/kv/data/billing/app", {answer(200, {{"data", {{"data", {{"card", "c"}}}}}})}}});
  AdminServer server(accounts(), with_vault(fake.url()));
  const struct {
    std::string query;
    std::string answer;
  } cases[] = {
      {"?path=vault%3A%2F%2Fkv%2Fteam%2Fapp", R"(["pass","user"])"},
      {"?path=vault://kv/billing/app", "[]"},
      {"?path=vault://kv/teamx/app", "[]"},
      {"?path=vault://kv/team/../billing/app", "[]"},
      {"?path=kv/team/app", "[]"},
      {"", "[]"},
  };
  for (const auto& c : cases) {
    const auto r = server.call("GET", "/api/vault/fields" + c.query, "eli");
    // A path outside the base is answered with 200 and an empty list, not with an error.
    EXPECT_EQ(r.status, 200) << c.query;
    EXPECT_EQ(r.body, c.answer) << c.query;
  }
  // Shows that the path was turned down before any fetch, not filtered out of a fetched answer.
  EXPECT_EQ(fake.count("GET", "/v1/kv/data/billing/app"), 0u);
  EXPECT_EQ(server.call("GET", "/api/vault/fields?path=vault://kv/team/app", "vera").status, 403);
}

TEST(SecretsRoutes, FieldListingIsEmptyWithTheProjectVaultOff) {
  FakeVault fake({{"POST /v1/auth/approle/login", {login()}},
                  {"GET /v1/kv/data/team/app", {answer(200, {{"data", {{"data", {{"user", "u"}}}}}})}}});
  // The vault itself is stored as in the test above; only the project's own switch is off.
  AdminServer server(accounts(), with_vault(fake.url(), false));
  EXPECT_EQ(server.call("GET", "/api/vault/fields?path=vault://kv/team/app", "eli").body, "[]");
  // With the switch off there is no login either, although the fake is ready to answer one.
  EXPECT_EQ(fake.requests().size(), 0u);
}

// The checks and the completion of candidate settings, without a server.
TEST(SecretsRoutesMerge, ChecksInOrder) {
  // An existing folder, so that in the CA row only the file itself is missing.
  test_support::TempDir dir;
  const struct {
    std::string what;
    bool enabled;
    std::string url;
    std::string ca_bundle;
    std::string failure_mode;
    // Zero is refused only together with the cache mode, even with the vault disabled; the
    // fallback mode accepts it.
    std::uint32_t ttl;
    std::string message;  // empty: accepted
  } cases[] = {
      {"no url", true, "", "", "fail", 60, std::string(admin::kNeedsUrl)},
      {"blanks", true, "   ", "", "fail", 60, std::string(admin::kNeedsScheme)},
      {"no scheme", true, "vault:8200", "", "fail", 60, std::string(admin::kNeedsScheme)},
      {"plain http elsewhere", true, "http://vault.example:8200", "", "fail", 60, std::string(admin::kNeedsHttps)},
      {"loopback look-alike", true, "http://127.0.0.1.example.com", "", "fail", 60, std::string(admin::kNeedsHttps)},
      {"user information", true, "http://localhost@vault.example", "", "fail", 60, std::string(admin::kNeedsHttps)},
      {"bare http", true, "http://", "", "fail", 60, std::string(admin::kNeedsHttps)},
      {"https in capitals", true, "HTTPS://vault.example", "", "fail", 60, ""},
      {"leading blank", true, " https://vault.example", "", "fail", 60, ""},
      {"loopback", true, "http://127.0.0.1:8200", "", "fail", 60, ""},
      {"localhost", true, "http://LOCALHOST:8200/", "", "fail", 60, ""},
      {"ipv6 loopback", true, "http://[::1]:8200", "", "fail", 60, ""},
      {"disabled without url", false, "", "", "fail", 60, ""},
      {"missing CA", true, "https://v", (dir / "none.pem").string(), "fail", 60,
       "The CA bundle at " + (dir / "none.pem").string() + " cannot be read."},
      {"cache without ttl", false, "", "", "cache", 0, std::string(admin::kCacheNeedsTtl)},
      {"fallback without ttl", false, "", "", "fallback", 0, ""},
  };
  for (const auto& c : cases) {
    config::SecretsConfig in;
    in.vault.enabled = c.enabled;
    in.vault.url = c.url;
    in.vault.ca_bundle = c.ca_bundle;
    in.failure_mode = c.failure_mode;
    in.cache_ttl_secs_default = c.ttl;
    // The stored side is a default config, so each outcome depends on the candidate alone.
    const auto out = admin::merge_config(test_support::test_keys(), in, config::SecretsConfig{});
    if (c.message.empty()) {
      ASSERT_TRUE(out.ok()) << c.what << ": " << out.error().to_string();
      // The URL is stored as typed. A leading blank or HTTPS in capitals is tolerated by the check
      // but not rewritten.
      EXPECT_EQ(out->vault.url, c.url) << c.what;
      EXPECT_EQ(out->failure_mode, c.failure_mode) << c.what;
    } else {
      // Must stop here on success, because error() is read next.
      ASSERT_FALSE(out.ok()) << c.what;
      EXPECT_EQ(out.error().to_string(), c.message) << c.what;
    }
  }
}

TEST(SecretsRoutesMerge, SecretsAndChoices) {
  config::SecretsConfig stored;
  stored.vault.auth.secret_id = secrets::encrypt_secret(test_support::test_keys(), "old");
  // The three meanings of a sent secret: the mask keeps the stored sealed text, empty text clears
  // it, and anything else is sealed as a new value.
  const struct {
    std::string sent;
    std::optional<std::string> kept;  // none: a new sealed value of `sent`
  } cases[] = {{kMask, stored.vault.auth.secret_id}, {"", ""}, {"new", std::nullopt}};
  for (const auto& c : cases) {
    config::SecretsConfig in;
    // All other vault fields are at their defaults on both sides, so the mask meets the rule that
    // vault and role must be the same.
    in.vault.auth.secret_id = c.sent;
    // A leading blank or a capital letter is enough to miss the known word. The merge still
    // succeeds and falls back to fail and enabled.
    in.failure_mode = " cache";
    in.env_files_default = "Disabled";
    const auto out = admin::merge_config(test_support::test_keys(), in, stored);
    ASSERT_TRUE(out.ok());
    if (c.kept) {
      EXPECT_EQ(out->vault.auth.secret_id, *c.kept);
    } else {
      EXPECT_TRUE(out->vault.auth.secret_id.starts_with("$enc$"));
      // The new value is compared after decrypting, since its sealed text is not known beforehand.
      EXPECT_EQ(secrets::decrypt_secret(test_support::test_keys(), out->vault.auth.secret_id), c.sent);
    }
    EXPECT_EQ(out->failure_mode, "fail");
    EXPECT_EQ(out->env_files_default, "enabled");
  }
}

}  // namespace
