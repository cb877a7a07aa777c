/*
 * Tests secret lookup through SecretSource with both of its backends, a fake Vault server and a
 * helper script, and then how the Vault configuration is put together from settings and
 * environment. Vault tests script the answers for each route, build a source and count the
 * requests that reached the server, which shows when the read cache answered. Exec tests use a
 * script that logs its runs. Since settings and environment variables both feed the configuration,
 * VaultEnv clears the variables while a Vault source or configuration is built.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/json.h"
#include "secrets/secret_crypto.h"
#include "secrets/secret_source.h"
#include "support/fake_vault.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

using common::Json;
using secrets::SecretSource;
using test_support::FakeVault;

// The Vault read cache of the one instance these tests stand for, shared by every client.
secrets::VaultReads& instance_reads() {
  // The cache lives until the process ends, so entries outlast the test that made them. Tests
  // reuse the same path and still expect an empty cache at their start, so an entry read from one
  // FakeVault must not answer for another.
  static secrets::VaultReads reads;
  return reads;
}

Json answer(int status, Json body) { return Json{{"status", status}, {"json", std::move(body)}}; }
// The lease of 3600 seconds far outlasts a test, so one login is enough for several requests.
Json login_answer() { return answer(200, {{"auth", {{"client_token", "tok"}, {"lease_duration", 3600}}}}); }
// The fields sit under two nested "data" members, which is how version 2 of Vault's key-value
// engine answers a read.
Json secret_answer(Json data) { return answer(200, Json{{"data", Json{{"data", std::move(data)}}}}); }

const char* kLogin = "POST /v1/auth/approle/login";

// Sets the Vault variables for one test and puts the previous values back afterwards.
class VaultEnv {
 public:
  // Each setting can come from a name with the OMBRIX_ prefix or from Vault's standard name, so
  // both have to be cleared.
  static constexpr const char* kNames[] = {
      "OMBRIX_VAULT_ADDR",    "VAULT_ADDR",    "OMBRIX_VAULT_NAMESPACE", "VAULT_NAMESPACE",
      "OMBRIX_VAULT_CACERT",  "VAULT_CACERT",  "OMBRIX_VAULT_TOKEN",     "VAULT_TOKEN",
      "OMBRIX_VAULT_ROLE_ID", "VAULT_ROLE_ID", "OMBRIX_VAULT_SECRET_ID", "VAULT_SECRET_ID"};
  VaultEnv() {
    for (const char* n : kNames) {
      // The value is copied into saved_ before unsetenv, since the pointer from getenv may not
      // stay valid once the variable is gone.
      if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
      ::unsetenv(n);
    }
  }
  ~VaultEnv() {
    // Everything is cleared before restoring, because a variable that was absent before the test
    // has no entry in saved_ and would otherwise stay set.
    for (const char* n : kNames) ::unsetenv(n);
    for (const auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
  }
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  std::vector<std::pair<std::string, std::string>> saved_;
};

// The secret id is plain text. Decryption returns what it cannot open unchanged, so settings work
// with sealed and plain values alike.
config::SecretsConfig vault_settings(const std::string& url) {
  config::SecretsConfig s;
  s.vault.enabled = true;
  s.vault.url = url;
  s.vault.auth.role_id = "role";
  s.vault.auth.secret_id = "sid";
  return s;
}

// The variables are cleared only while the source is built and are back when this returns, so the
// role in the settings decides the login. The fake server must outlive the returned source, which
// keeps sending requests to its address.
SecretSource vault_source(const FakeVault& fake, std::uint32_t ttl = 60) {
  VaultEnv env;
  auto s = secrets::source_from_settings(test_support::test_keys(), vault_settings(fake.url()), ttl, instance_reads());
  EXPECT_TRUE(s.has_value());
  EXPECT_NE(s->vault_client(), nullptr);
  return std::move(*s);
}

// An exec source whose helper prints `json` and logs every run into `dir`.
SecretSource exec_source(const test_support::TempDir& dir, const std::string& json) {
  // The quoted EOF marker stops the shell from expanding anything in the JSON, so it is printed
  // exactly as given. The script stays in the caller's folder, which must outlive the source.
  test_support::write_file(
      dir / "helper.sh", "#!/bin/sh\necho run >> '" + (dir / "runs").string() + "'\ncat <<'EOF'\n" + json + "\nEOF\n");
  ::chmod((dir / "helper.sh").c_str(), 0755);
  config::SecretsConfig s;
  // Vault stays disabled in these settings, which is why the exec provider is chosen.
  s.exec.enabled = true;
  s.exec.command = {(dir / "helper.sh").string()};
  auto source = secrets::source_from_settings(test_support::test_keys(), s, 60, instance_reads());
  EXPECT_TRUE(source.has_value());
  EXPECT_NE(source->exec_provider(), nullptr);
  return std::move(*source);
}

TEST(SecretSource, VaultResolvesOneFieldOfAPath) {
  // Each route maps to a list of answers. The field "n" holds a number to show that only strings
  // can be resolved.
  FakeVault fake(
      Json{{kLogin, {login_answer()}}, {"GET /v1/kv/data/team/app", {secret_answer({{"user", "app"}, {"n", 1}})}}});
  const auto source = vault_source(fake);
  EXPECT_EQ(source.resolve("vault://kv/team/app#user").value_or(""), "app");
  const std::pair<const char*, std::string> failures[] = {
      {"vault://kv/team/app", "vault://kv/team/app names a path, not a field"},
      {"vault://kv/team/app#n", "Field 'n' is not present at kv/team/app"},
      {"kv/team/app#user", "A vault reference must start with vault://"},
  };
  for (const auto& [ref, message] : failures) {
    auto r = source.resolve(ref);
    ASSERT_FALSE(r.ok()) << ref;
    EXPECT_EQ(r.error().to_string(), message);
  }
  // The lookups of "user" and "n" share one read through the cache, and the other two references
  // are refused without a request.
  EXPECT_EQ(fake.count("GET", "/v1/kv/data/team/app"), 1u);
}

TEST(SecretSource, StaleAnswersOnlyForVaultReferencesWithAField) {
  FakeVault fake(Json{{kLogin, {login_answer()}}, {"GET /v1/kv/data/team/app", {secret_answer({{"user", "app"}})}}});
  const auto source = vault_source(fake);
  // Asking for a stale value does not fetch one: before the first resolve there is nothing to
  // return.
  EXPECT_EQ(source.stale("vault://kv/team/app#user"), std::nullopt);
  ASSERT_TRUE(source.resolve("vault://kv/team/app#user").ok());
  auto cached = source.stale("vault://kv/team/app#user");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(cached->first, "app");
  EXPECT_EQ(source.stale("vault://kv/team/app"), std::nullopt);
  EXPECT_EQ(source.stale("not a reference"), std::nullopt);

  test_support::TempDir dir;
  const auto exec = exec_source(dir, R"({"user": "app"})");
  ASSERT_TRUE(exec.resolve("vault://kv/team/app#user").ok());
  // The exec provider keeps no earlier answers, so even after a successful resolve there is no
  // stale value.
  EXPECT_EQ(exec.stale("vault://kv/team/app#user"), std::nullopt);
}

TEST(SecretSource, ListsFieldNamesInByteOrder) {
  FakeVault fake(Json{{kLogin, {login_answer()}},
                      {"GET /v1/kv/data/team/app", {secret_answer({{"b", "1"}, {"A", "2"}, {"a", "3"}})}}});
  // Byte order puts upper case first: A is 65, a is 97 and b is 98.
  const std::vector<std::string> expected{"A", "a", "b"};
  EXPECT_EQ(vault_source(fake).list_fields("vault://kv/team/app#ignored").value_or({}), expected);
  test_support::TempDir dir;
  // The number in "x" is dropped here as well, so both backends list the same three names.
  EXPECT_EQ(exec_source(dir, R"({"b": "1", "A": "2", "a": "3", "x": 5})").list_fields("vault://kv/p").value_or({}),
            expected);
}

TEST(SecretSource, WritesFieldsAndDropsTheCachedVersion) {
  // The two GET answers are given out in turn, so "new" can only be seen if the path is really
  // read a second time.
  FakeVault fake(Json{{kLogin, {login_answer()}},
                      {"GET /v1/kv/data/team/app", {secret_answer({{"a", "old"}}), secret_answer({{"a", "new"}})}},
                      {"POST /v1/kv/data/team/app", {answer(200, Json::object())}}});
  const auto source = vault_source(fake);
  EXPECT_EQ(source.resolve("vault://kv/team/app#a").value_or(""), "old");
  // The field after # plays no part in a write; the whole path is written with the given fields.
  auto w = source.write_path("vault://kv/team/app#ignored", {{"b", "2"}, {"a", "1"}, {"B", "3"}});
  ASSERT_TRUE(w.ok()) << w.error().to_string();
  EXPECT_EQ(source.resolve("vault://kv/team/app#a").value_or(""), "new");
  // Without the write dropping the cached entry, the second resolve would still answer "old" and
  // this count would be 1.
  EXPECT_EQ(fake.count("GET", "/v1/kv/data/team/app"), 2u);
  EXPECT_EQ(source.stale("vault://kv/team/app#a")->first, "new");

  const auto reqs = fake.requests();
  // The requests are, in order, the login, the first read, the write and the second read, so the
  // write has index 2.
  const auto& post = reqs.at(2);
  EXPECT_EQ(post["method"], "POST");
  // The fields are wrapped in one "data" member and sorted by byte, so B comes before a and b
  // whatever order the caller gave.
  EXPECT_EQ(post["body"], R"({"data":{"B":"3","a":"1","b":"2"}})");
  EXPECT_EQ(post["headers"]["x-vault-token"], "tok");
  EXPECT_EQ(post["headers"]["content-type"], "application/json");
}

TEST(SecretSource, RefusedWritesAreReported) {
  // The first write gets the 403 and the second the 500, so the same call shows both messages.
  FakeVault fake(
      Json{{kLogin, {login_answer()}},
           {"POST /v1/kv/data/team/app", {answer(403, Json::object()), Json{{"status", 500}, {"text", "\nboom\n"}}}}});
  const auto source = vault_source(fake);
  auto w = source.write_path("vault://kv/team/app", {{"a", "1"}});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(),
            "The vault refused to write kv/team/app - the token's policy grants no create/update there");
  w = source.write_path("vault://kv/team/app", {{"a", "1"}});
  ASSERT_FALSE(w.ok());
  // The line breaks around the server's text are trimmed before it goes into the message.
  EXPECT_EQ(w.error().to_string(), "Vault returned 500 writing kv/team/app: boom");
  EXPECT_EQ(fake.count("POST", "/v1/auth/approle/login"), 1u);  // no re-login on a refused write

  test_support::TempDir dir;
  const auto exec = exec_source(dir, "{}");
  w = exec.write_path("vault://kv/team/app", {{"a", "1"}});
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(),
            "The exec provider cannot write. Put the secrets in place with your own tooling, then "
            "add the variables to the workflow by hand.");
  EXPECT_FALSE(std::filesystem::exists(dir / "runs"));  // nothing was run
}

TEST(SecretSource, BasePathHandsOverValidNamesAndWarnsAboutTheRest) {
  // Of the three names only API_KEY is a valid variable name: "db-url" contains a hyphen and "2FA"
  // starts with a digit.
  FakeVault fake(Json{{kLogin, {login_answer()}},
                      {"GET /v1/kv/data/base", {secret_answer({{"db-url", "x"}, {"API_KEY", "k"}, {"2FA", "y"}})}}});
  test_support::TempDir dir;
  const auto vault_src = vault_source(fake);
  const auto exec_src = exec_source(dir, R"({"db-url": "x", "API_KEY": "k", "2FA": "y"})");
  // Both backends must give the same variables and the same warnings for the same fields.
  for (const SecretSource* source : {&vault_src, &exec_src}) {
    std::vector<std::pair<std::string, std::string>> applied;
    auto warnings = source->apply_base_path(
        "vault://kv/base", [&](const std::string& k, const std::string& v) { applied.emplace_back(k, v); });
    ASSERT_TRUE(warnings.ok()) << warnings.error().to_string();
    EXPECT_EQ(applied, (std::vector<std::pair<std::string, std::string>>{{"API_KEY", "k"}}));
    // Warnings follow the byte order of the names, so the digit of "2FA" comes before the letter
    // of "db-url".
    EXPECT_EQ(*warnings, (std::vector<std::string>{
                             "[secrets] skipping '2FA' from vault://kv/base: not a valid variable name",
                             "[secrets] skipping 'db-url' from vault://kv/base: not a valid variable name"}));
  }
  // A failure answers the error's own message, without its causes.
  test_support::TempDir bad;
  const auto not_json = exec_source(bad, "not json");
  // The callback fails the test if it is called: when the helper's output cannot be read, no
  // variable may be handed over.
  auto r = not_json.apply_base_path("vault://kv/base", [](const std::string&, const std::string&) { FAIL(); });
  ASSERT_FALSE(r.ok());
  // Reading the same kind of output through resolve_all gives a message with a colon and the
  // parser's detail after it; here the text ends before them.
  EXPECT_EQ(r.error().to_string(), (bad / "helper.sh").string() + " printed something that is not JSON");
}

TEST(SecretSource, SettingsChooseVaultOverExecAndReportAnUnbuildableClient) {
  VaultEnv env;
  test_support::TempDir dir;
  // No server is started at this address, yet a client is expected below, so building one must not
  // depend on a successful login.
  config::SecretsConfig both = vault_settings("http://127.0.0.1:1");
  both.exec.enabled = true;
  both.exec.command = {"/bin/true"};
  auto s = secrets::source_from_settings(test_support::test_keys(), both, 60, instance_reads());
  ASSERT_TRUE(s.has_value());
  // Both backends are enabled with usable settings, and Vault takes precedence.
  EXPECT_NE(s->vault_client(), nullptr);
  EXPECT_EQ(s->vault_client()->config().cache_ttl, std::chrono::seconds(60));

  config::SecretsConfig empty_exec;
  empty_exec.exec.enabled = true;
  // Dropping the empty entries leaves no program to run, so no provider and no source can be made,
  // although exec is enabled.
  empty_exec.exec.command = {"", ""};
  EXPECT_FALSE(secrets::source_from_settings(test_support::test_keys(), empty_exec, 60, instance_reads()).has_value());
  EXPECT_FALSE(secrets::source_from_settings(test_support::test_keys(), config::SecretsConfig{}, 60, instance_reads())
                   .has_value());

  config::SecretsConfig bad_ca = vault_settings("http://127.0.0.1:1");
  bad_ca.vault.ca_bundle = (dir / "missing.pem").string();
  testing::internal::CaptureStderr();
  // An unreadable CA bundle gives no source and a line on stderr. The caller sees only the empty
  // result, so that line is what tells this case from Vault being switched off.
  EXPECT_FALSE(secrets::source_from_settings(test_support::test_keys(), bad_ca, 60, instance_reads()).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "  [secrets] Vault is configured, but no client could be built: The CA bundle at " +
                (dir / "missing.pem").string() + " cannot be read: No such file or directory\n");
}

TEST(VaultConfig, EnvironmentAndSettingsCombineByThePairRule) {
  VaultEnv env;
  config::SecretsConfig s;  // Vault disabled
  s.vault.auth.role_id = "settings-role";
  s.vault.auth.secret_id = "plain-secret";
  // Credentials alone do not switch Vault on while the settings disable it.
  EXPECT_FALSE(secrets::VaultConfig::from_settings(test_support::test_keys(), s, std::chrono::seconds(5)));
  env.set("VAULT_ADDR", "http://standard");
  EXPECT_FALSE(
      secrets::VaultConfig::from_settings(test_support::test_keys(), s, std::chrono::seconds(5)));  // not enough alone
  // The address under the OMBRIX_ name switches Vault on even though the settings disable it, and
  // it wins over VAULT_ADDR, which is still set. The credentials still come from the settings.
  env.set("OMBRIX_VAULT_ADDR", "http://ours");
  auto c = secrets::VaultConfig::from_settings(test_support::test_keys(), s, std::chrono::seconds(5));
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->addr, "http://ours");
  EXPECT_EQ(c->cache_ttl, std::chrono::seconds(5));
  EXPECT_FALSE(c->ca_bundle.has_value());
  ASSERT_TRUE(std::holds_alternative<secrets::AppRoleLogin>(c->auth));
  EXPECT_EQ(std::get<secrets::AppRoleLogin>(c->auth).role_id, "settings-role");
  EXPECT_EQ(std::get<secrets::AppRoleLogin>(c->auth).secret_id, "plain-secret");

  // An empty first variable hides the second, and the settings value stands.
  env.set("OMBRIX_VAULT_ROLE_ID", "");
  env.set("VAULT_ROLE_ID", "standard-role");
  env.set("VAULT_SECRET_ID", "env-secret");
  env.set("VAULT_NAMESPACE", "ns");
  env.set("OMBRIX_VAULT_CACERT", "/ca.pem");
  c = secrets::VaultConfig::from_settings(test_support::test_keys(), s, std::chrono::seconds(5));
  // The two credentials are combined separately: the role id falls back to the settings, while the
  // secret id comes from VAULT_SECRET_ID, because its OMBRIX_ variable is unset and not empty.
  EXPECT_EQ(std::get<secrets::AppRoleLogin>(c->auth).role_id, "settings-role");
  EXPECT_EQ(std::get<secrets::AppRoleLogin>(c->auth).secret_id, "env-secret");
  EXPECT_EQ(c->namespace_, "ns");
  EXPECT_EQ(c->ca_bundle, "/ca.pem");

  // Enabled settings with an empty url take the standard variable.
  ::unsetenv("OMBRIX_VAULT_ADDR");
  s.vault.enabled = true;
  c = secrets::VaultConfig::from_settings(test_support::test_keys(), s, std::chrono::seconds(0));
  ASSERT_TRUE(c.has_value());
  // VAULT_ADDR is still set from the earlier step. It could not switch Vault on by itself, but it
  // supplies the address once the settings enable Vault.
  EXPECT_EQ(c->addr, "http://standard");

  // A token from the environment wins over the configured method.
  s.vault.auth.method = "kubernetes";
  s.vault.auth.kubernetes_role = "k8s";
  c = secrets::VaultConfig::from_settings(test_support::test_keys(), s, std::chrono::seconds(0));
  // The AppRole values are still present in the settings and the environment, so it is the method
  // that selects the login. No token path was set, so the path is the usual one for a Kubernetes
  // service account.
  ASSERT_TRUE(std::holds_alternative<secrets::KubernetesLogin>(c->auth));
  EXPECT_EQ(std::get<secrets::KubernetesLogin>(c->auth).jwt_path,
            "/var/run/secrets/kubernetes.io/serviceaccount/token");
  env.set("OMBRIX_VAULT_TOKEN", "env-token");
  c = secrets::VaultConfig::from_settings(test_support::test_keys(), s, std::chrono::seconds(0));
  // The method still says "kubernetes" here, so the token variable overrides it.
  ASSERT_TRUE(std::holds_alternative<secrets::TokenLogin>(c->auth));
  EXPECT_EQ(std::get<secrets::TokenLogin>(c->auth).token, "env-token");

  // The stored token is decrypted; one sealed under other keys is passed on as stored.
  ::unsetenv("OMBRIX_VAULT_TOKEN");
  s.vault.auth.method = "token";
  // The token is sealed with the same keys that from_settings receives, which is what lets it be
  // opened.
  s.vault.auth.token = secrets::encrypt_secret(test_support::test_keys(), "stored-token");
  c = secrets::VaultConfig::from_settings(test_support::test_keys(), s, std::chrono::seconds(0));
  EXPECT_EQ(std::get<secrets::TokenLogin>(c->auth).token, "stored-token");
  secrets::SecretKey other{};
  other[0] = 1;
  // This key differs from the one from_settings uses, so decryption returns the sealed text itself
  // and that text becomes the token. No error is raised at this point.
  s.vault.auth.token = secrets::encrypt_secret_with(other, "x");
  c = secrets::VaultConfig::from_settings(test_support::test_keys(), s, std::chrono::seconds(0));
  EXPECT_EQ(std::get<secrets::TokenLogin>(c->auth).token, s.vault.auth.token);
}

}  // namespace
