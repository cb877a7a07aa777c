/*
 * Checks how settings text becomes a RunnerConfig and how that is written back, working on strings
 * rather than on the settings file. Text is parsed to a JSON value, decoded into the struct, and
 * turned back into compact or indented text by to_json. The cases pin down which keys may be
 * absent or null, which defaults apply, the exact error messages with their paths, and the fixed
 * order of written keys. Masked copies, which hide secrets for display, are checked beside the
 * stored form that keeps them.
 */
#include "config/runner_config.h"

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/json_write.h"
#include "config/runner_config_file.h"

namespace {

using common::Json;

// Reads a settings document the way the settings file is read (parsed first, values
// hidden from messages).
common::Result<config::RunnerConfig> read(std::string_view text) {
  auto v = common::parse(text);
  // Parse errors and decode errors come back through the same Result, so callers handle one error
  // type.
  if (!v.ok()) return std::move(v).error();
  common::Context cx;
  // With values hidden, a message names the kind of value and not its content: the text "60" for
  // session_minutes is reported as "invalid type: string".
  cx.naming = common::Naming::kHideValues;
  // The empty path stands for the document root, so a bad storage value is reported at "/storage".
  return common::decode<config::RunnerConfig>(*v, cx, "");
}

// For text that must be accepted. It uses EXPECT because ASSERT cannot be used in a function that
// returns a value; after a failure the caller carries on with a default configuration.
config::RunnerConfig read_ok(std::string_view text) {
  auto r = read(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? std::move(r).value() : config::RunnerConfig{};
}

std::string written(const config::RunnerConfig& cfg) { return common::compact(to_json(cfg)); }

TEST(RunnerConfig, EmptyObjectIsTheDefaultAndWritesTwoKeys) {
  const auto cfg = read_ok("{}");
  EXPECT_TRUE(cfg.users.empty());
  EXPECT_TRUE(cfg.projects.empty());
  // The optional sections stay unset rather than being filled with defaults, which is why the
  // written form below has just the two lists.
  EXPECT_FALSE(cfg.ssh_key || cfg.storage || cfg.grafana || cfg.auth_mode || cfg.session_minutes || cfg.oidc ||
               cfg.secrets);
  EXPECT_FALSE(cfg.unreadable);
  EXPECT_EQ(common::pretty(to_json(cfg)), "{\n  \"users\": [],\n  \"projects\": []\n}");
}

TEST(RunnerConfig, DocumentsThatFailToRead) {
  // Pairs of input and full error message. Paths count array items from 0, and bounds follow the
  // integer type: 70000 is above the 65535 a u16 can hold, and -1 does not fit a u32. Null is
  // refused for fields that merely have a default, such as users or clientSecret, while the
  // optional storage accepts it in a later test. Enum names are matched by exact case, so "SQLite"
  // is unknown.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"storage": "SQLite"})", "unknown variant, expected `files` or `sqlite` at /storage"},
      {R"({"session_minutes": 60.5})", "invalid type: floating point, expected i64 at /session_minutes"},
      {R"({"session_minutes": "60"})", "invalid type: string, expected i64 at /session_minutes"},
      {R"({"projects": [{"name": "p", "path": "/p", "port": 70000}]})",
       "invalid value: integer, expected u16 at /projects/0/port"},
      {R"({"projects": [{"name": "p", "path": "/p"}]})", "missing field `port` at /projects/0"},
      {R"({"users": null})", "invalid type: null, expected a sequence at /users"},
      {R"({"oidc": {"clientSecret": null}})", "invalid type: null, expected a string at /oidc/clientSecret"},
      {R"({"oidc": "on"})", "invalid type: string, expected struct OidcConfig at /oidc"},
      {R"({"ssh_key": {"publicKey": "pub"}})", "missing field `privateKey` at /ssh_key"},
      {R"({"ssh_key": {"keyType": null, "publicKey": "a", "privateKey": "b"}})",
       "invalid type: null, expected a string at /ssh_key/keyType"},
      {R"({"oidc": {"last_login": {"ok": true}}})", "missing field `at` at /oidc/last_login"},
      {R"({"grafana": "on"})", "invalid type: string, expected struct GrafanaConfig at /grafana"},
      {R"({"grafana": {"influxdb": {"enabled": "true"}}})",
       "invalid type: string, expected a boolean at /grafana/influxdb/enabled"},
      {R"({"grafana": {"last_push": {"ok": true}}})", "missing field `at` at /grafana/last_push"},
      {R"({"users": [{"username": "u", "password": "p"}]})", "missing field `role` at /users/0"},
      {R"({"secrets": {"cache_ttl_secs_default": -1}})",
       "invalid value: integer, expected u32 at /secrets/cache_ttl_secs_default"},
      {R"({"secrets": {"vault": []}})", "invalid type: sequence, expected struct VaultConfigEntry at /secrets/vault"},
      {R"({"secrets": {"vault": {"auth": {"token": null}}}})",
       "invalid type: null, expected a string at /secrets/vault/auth/token"},
      {R"({"secrets": {"exec": {"command": ["a", 1]}}})",
       "invalid type: integer, expected a string at /secrets/exec/command/1"},
      {R"({"oidc": {"roleMap": {"qa": 1}}})", "invalid type: integer, expected a string at /oidc/roleMap/qa"},
      {R"({"oidc": {"roleMap": []}})", "invalid type: sequence, expected a map at /oidc/roleMap"},
      {R"({"storage": 1})", "invalid type: integer, expected enum StorageBackend at /storage"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read(text);
    // The check has to stop the test, because the next line reads an error that exists only on
    // failure.
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
}

TEST(RunnerConfig, SignInModeCountsOnlyTheThreeExactNames) {
  using config::AuthMode;
  // Unlike storage, an unrecognised mode is not a read error: it falls back to local sign-in.
  // Matching is exact, so "SSO" and "both " with its trailing space both end up as local.
  const std::pair<const char*, AuthMode> cases[] = {
      {"{}", AuthMode::kLocal},
      {R"({"auth_mode": null})", AuthMode::kLocal},
      {R"({"auth_mode": "local"})", AuthMode::kLocal},
      {R"({"auth_mode": "sso"})", AuthMode::kSso},
      {R"({"auth_mode": "both"})", AuthMode::kBoth},
      {R"({"auth_mode": "SSO"})", AuthMode::kLocal},
      {R"({"auth_mode": "both "})", AuthMode::kLocal},
      {R"({"auth_mode": ""})", AuthMode::kLocal},
  };
  for (const auto& [text, mode] : cases) EXPECT_EQ(read_ok(text).sign_in_mode(), mode) << text;
  // An empty string is still a value, so the key is written back, whereas an absent mode writes
  // nothing.
  EXPECT_EQ(written(read_ok(R"({"auth_mode": ""})")), R"({"users":[],"projects":[],"auth_mode":""})");
}

TEST(RunnerConfig, ValuesAreKeptAsStoredAndCountWhereUsed) {
  // Null storage reads as absent, so its key disappears when the document is written again.
  auto cfg = read_ok(R"({"storage": null, "auth_mode": "SSO", "session_minutes": 3})");
  EXPECT_FALSE(cfg.storage.has_value());
  EXPECT_EQ(cfg.auth_mode.value().text(), "SSO");
  EXPECT_EQ(cfg.session_minutes, 3);
  // The limits apply when the value is used, not when it is read: the stored 3 counts as 5 here
  // but is written back as 3.
  EXPECT_EQ(config::session_minutes_of(cfg), 5);
  EXPECT_EQ(written(cfg), R"({"users":[],"projects":[],"auth_mode":"SSO","session_minutes":3})");

  // The upper limit is 10080 minutes, which is 7 days of 24 hours of 60 minutes. An absent value
  // counts as 60.
  EXPECT_EQ(config::session_minutes_of(read_ok(R"({"session_minutes": 100000})")), 10080);
  EXPECT_EQ(config::session_minutes_of(read_ok("{}")), 60);
  EXPECT_EQ(read_ok(R"({"storage": "files"})").storage, config::StorageBackend::kFiles);
}

TEST(RunnerConfig, ProjectsSshKeyAndUnknownKeys) {
  const auto cfg = read_ok(R"({
    "extra": {"anything": [1, 2]},
    "projects": [
      {"name": "a", "path": "/a", "port": 3001, "mystery": true},
      {"name": "b", "path": "/b", "port": 3002, "enabled": null, "runtime": null},
      {"name": "c", "path": "/c", "port": 65535, "enabled": false, "runtime": "python"}
    ],
    "ssh_key": {"publicKey": "ssh-ed25519 AAA", "privateKey": "$enc$00$11"}
  })");
  // The size is asserted first because the next lines index the list.
  ASSERT_EQ(cfg.projects.size(), 3u);
  EXPECT_TRUE(cfg.projects[0].is_enabled());
  // A null "enabled" reads as absent, and absent means enabled. Of the three projects, the one
  // with an explicit false is off.
  EXPECT_TRUE(cfg.projects[1].is_enabled());
  EXPECT_FALSE(cfg.projects[2].is_enabled());
  ASSERT_TRUE(cfg.ssh_key.has_value());
  // The input has no keyType, so the default is filled in, and the written form then states it.
  EXPECT_EQ(cfg.ssh_key->key_type, "ed25519");
  // Keys come out in a fixed order whatever the input order: ssh_key moves ahead of projects. The
  // unknown "extra" and "mystery" are dropped, and so are the null "enabled" and "runtime" of
  // project b.
  EXPECT_EQ(written(cfg), R"({"users":[],"ssh_key":{"keyType":"ed25519","publicKey":"ssh-ed25519 AAA",)"
                          R"("privateKey":"$enc$00$11"},"projects":[{"name":"a","path":"/a","port":3001},)"
                          R"({"name":"b","path":"/b","port":3002},)"
                          R"({"name":"c","path":"/c","port":65535,"enabled":false,"runtime":"python"}]})");
}

TEST(RunnerConfig, DuplicateKeysKeepTheLastValue) {
  // A repeated key is not an error; the later "both" replaces "sso".
  const auto cfg = read_ok(R"({"auth_mode": "sso", "auth_mode": "both"})");
  EXPECT_EQ(cfg.auth_mode.value().text(), "both");
}

TEST(RunnerConfig, OidcDefaultsMaskAndWrittenForm) {
  auto cfg = read_ok(R"({"oidc": {}})");
  ASSERT_TRUE(cfg.oidc.has_value());
  EXPECT_FALSE(cfg.oidc->enabled);
  // An empty object still counts as a present section. Five keys are written even at their
  // defaults, while the optional ones, such as roleMap and last_login, are left out.
  EXPECT_EQ(common::compact(to_json(*cfg.oidc)),
            R"({"enabled":false,"issuer":"","clientId":"","clientSecret":"","redirectUri":""})");
  // An empty secret stays empty when masked, so a display can tell "not set" from "set".
  EXPECT_EQ(cfg.oidc->masked().client_secret, "");

  cfg = read_ok(R"({"oidc": {"enabled": true, "clientSecret": "$enc$ab$cd",
      "roleMap": {"qa": "admin", "dev": "viewer"}, "defaultRole": "viewer",
      "last_login": {"at": "2025-03-14T09:26:53.589+00:00", "ok": false, "message": "no"}},
      "grafana": {"prometheus": {"enabled": true}, "ratio": 1.5}})");
  // masked() works on a copy: the document written below still holds the stored secret.
  const auto masked = cfg.oidc->masked();
  // The mask is six bullet characters of three UTF-8 bytes each, hence 18 bytes. Its length says
  // nothing about the secret, which has 10 characters here.
  EXPECT_EQ(masked.client_secret, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  EXPECT_EQ(masked.client_secret.size(), 18u);
  EXPECT_EQ(masked.role_map, cfg.oidc->role_map);
  EXPECT_EQ(masked.last_login->message, "no");
  // The role map is written sorted by key, so "dev" comes before "qa" although it was read after
  // it. The unknown "ratio" inside grafana is dropped.
  EXPECT_EQ(common::compact(to_json(cfg)),
            R"({"users":[],"projects":[],"grafana":{"prometheus":{"enabled":true}},)"
            R"("oidc":{"enabled":true,"issuer":"","clientId":"","clientSecret":"$enc$ab$cd",)"
            R"("redirectUri":"","roleMap":{"dev":"viewer","qa":"admin"},"defaultRole":"viewer",)"
            R"("last_login":{"at":"2025-03-14T09:26:53.589+00:00","ok":false,"message":"no"}}})");
}

TEST(RunnerConfig, EveryKeyIsWrittenInItsPlaceAndReadsBackTheSame) {
  // The text is already in written order and without spaces, so comparing strings proves both the
  // order of keys and that no value is lost. A new key has to be added here at the place where it
  // is written.
  const std::string full =
      R"({"users":[{"username":"root","password":"$scrypt$a$b","role":"superAdmin"}],)"
      R"("ssh_key":{"keyType":"rsa","publicKey":"ssh-rsa A","privateKey":"$enc$1$2","created_at":"2025-01-01"},)"
      R"("projects":[{"name":"a","path":"/a","port":3001,"enabled":true,"runtime":"node"}],)"
      R"("storage":"files","grafana":{"influxdb":{"enabled":true,"url":"http://i","org":"o","bucket":"b","token":"$enc$9$a"},)"
      R"("prometheus":{"enabled":true},"last_push":{"at":"t","ok":false,"message":"m"}},)"
      R"("auth_mode":"both","session_minutes":-5,)"
      R"("oidc":{"enabled":true,"issuer":"https://id","clientId":"c","clientSecret":"$enc$3$4",)"
      R"("redirectUri":"https://r","roleClaim":"groups","roleMap":{"a":"viewer"},"defaultRole":"viewer",)"
      R"("projectMap":{"g":"web"},"provisioning":"auto",)"
      R"("last_login":{"at":"t","ok":true,"subject":"sub","message":"m"}},)"
      R"("secrets":{"env_files_default":"disabled","failure_mode":"cache","cache_ttl_secs_default":0,)"
      R"("vault":{"enabled":true,"url":"https://v","namespace":"ns","ca_bundle":"/ca","auth":{)"
      R"("method":"token","role_id":"r","secret_id":"$enc$5$6","kubernetes_role":"k","jwt_path":"/j",)"
      R"("token":"$enc$7$8"}},"exec":{"enabled":true,"command":["helper","--x"],"timeout_secs":3}}})";
  const auto cfg = read_ok(full);
  EXPECT_EQ(written(cfg), full);
  // A negative session length also survives reading and writing, since limits are applied on use.
  EXPECT_EQ(cfg.session_minutes, -5);
  EXPECT_EQ(cfg.storage, config::StorageBackend::kFiles);
  EXPECT_EQ(written(read_ok(R"({"storage":"sqlite"})")), R"({"users":[],"projects":[],"storage":"sqlite"})");
}

TEST(SecretsConfig, AbsentKeysTakeTheDefaults) {
  // Unlike the optional parts of the main document, this section writes its keys even when they
  // hold defaults, so a saved file spells out the values in force.
  const config::SecretsConfig d;
  EXPECT_EQ(common::compact(to_json(d)),
            R"({"env_files_default":"enabled","failure_mode":"fail","cache_ttl_secs_default":60,)"
            R"("vault":{"enabled":false,"url":"","namespace":"","ca_bundle":"","auth":{)"
            R"("method":"approle","role_id":"","secret_id":"","kubernetes_role":"",)"
            R"("jwt_path":"/var/run/secrets/kubernetes.io/serviceaccount/token","token":""}},)"
            R"("exec":{"enabled":false,"command":[],"timeout_secs":20}})");

  // Setting one nested key leaves its neighbours at their defaults on all levels. Choosing an auth
  // method does not switch the vault on.
  const auto cfg = read_ok(R"({"secrets": {"vault": {"auth": {"method": "kubernetes"}}}})");
  ASSERT_TRUE(cfg.secrets.has_value());
  EXPECT_EQ(cfg.secrets->vault.auth.method, "kubernetes");
  EXPECT_EQ(cfg.secrets->vault.auth.jwt_path, "/var/run/secrets/kubernetes.io/serviceaccount/token");
  EXPECT_FALSE(cfg.secrets->vault.enabled);
  EXPECT_EQ(cfg.secrets->cache_ttl_secs_default, 60u);
  EXPECT_EQ(cfg.secrets->exec.timeout_secs, 20u);
}

TEST(SecretsConfig, ReadRules) {
  // These values have defaults, but a wrong type, a null or a number out of range is refused
  // rather than replaced by the default. 4294967296 is 2^32, one more than a u32 can hold.
  const char* refused[] = {
      R"({"secrets": {"cache_ttl_secs_default": -1}})",         R"({"secrets": {"cache_ttl_secs_default": 1.5}})",
      R"({"secrets": {"cache_ttl_secs_default": "60"}})",       R"({"secrets": {"cache_ttl_secs_default": null}})",
      R"({"secrets": {"cache_ttl_secs_default": 4294967296}})", R"({"secrets": {"vault": {"auth": {"token": null}}}})",
      R"({"secrets": {"exec": {"command": ["a", 1]}}})",
  };
  for (const char* text : refused) EXPECT_FALSE(read(text).ok()) << text;

  // 4294967295 is the largest u32 and is accepted. The repeated timeout_secs keeps its last value,
  // 9. The failure mode is stored as plain text, so "Cache" is kept with its capital letter
  // instead of being refused as a storage name would be.
  const auto cfg = read_ok(R"({"secrets": {"cache_ttl_secs_default": 4294967295,
      "failure_mode": "Cache",
      "exec": {"enabled": true, "command": [], "timeout_secs": 5, "timeout_secs": 9},
      "vault": {"wrapped_secret_id": "s.wrap", "auth": {"role_id": "rid", "token": "tok"}}}})");
  const auto& s = *cfg.secrets;
  EXPECT_EQ(s.cache_ttl_secs_default, 4294967295u);
  EXPECT_EQ(s.failure_mode, "Cache");
  EXPECT_EQ(s.exec.timeout_secs, 9u);
  EXPECT_TRUE(s.exec.enabled);
  EXPECT_EQ(s.vault.wrapped_secret_id, "s.wrap");
  const std::string out = common::compact(to_json(s));
  // wrapped_secret_id is read but not written, so loading and saving a document removes it.
  EXPECT_EQ(out.find("wrapped_secret_id"), std::string::npos);
  EXPECT_NE(out.find(R"("failure_mode":"Cache")"), std::string::npos);
  EXPECT_NE(out.find(R"("exec":{"enabled":true,"command":[],"timeout_secs":9})"), std::string::npos);

  const auto masked = s.masked();
  // Here too an empty secret stays empty, while the three-character token becomes the same six
  // bullets as the longer OIDC secret. The role id is shown as it is.
  EXPECT_EQ(masked.vault.auth.secret_id, "");
  EXPECT_EQ(masked.vault.auth.token, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  EXPECT_EQ(masked.vault.auth.role_id, "rid");
}

}  // namespace
