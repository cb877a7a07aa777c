/*
 * Checks how a step's variables become the environment it runs with. merge_env_vars lays the
 * step's list over the workflow's, resolve_env_vars turns each entry into a value by its kind, and
 * mask_secrets hides the secret ones. Vault references go through a SecretSource, here a shell
 * helper or a fake Vault, and the failure mode decides whether a failed read stops the run or is
 * replaced by an env file value or an earlier read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>

#include "common/json_write.h"
#include "config/secrets_config.h"
#include "secrets/redact.h"
#include "secrets/secret_crypto.h"
#include "secrets/secret_source.h"
#include "secrets/step_env.h"
#include "support/fake_clock.h"
#include "support/fake_vault.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

using common::Json;
using config::StepEnvVar;
using config::StepEnvVarKind;

StepEnvVar var(StepEnvVarKind kind, const std::string& key, const std::string& value) {
  return StepEnvVar::of(kind, key, value);
}
StepEnvVar plain(const std::string& k, const std::string& v) { return var(StepEnvVarKind::kPlain, k, v); }
StepEnvVar vault_var(const std::string& k, const std::string& ref) { return var(StepEnvVarKind::kVault, k, ref); }

std::string keys_and_values(const std::vector<StepEnvVar>& vars) {
  std::string out;
  for (const auto& v : vars) out += v.key + "=" + v.value + " ";
  return out;
}

// An exec source whose helper runs `body`; every run is logged in the folder's "runs".
struct ExecSource {
  test_support::TempDir dir;
  // Declared before source and so destroyed after it, because source is built with a reference to
  // this cache.
  secrets::VaultReads reads;
  std::optional<secrets::SecretSource> source;
  explicit ExecSource(const std::string& body) {
    test_support::write_file(dir / "helper.sh",
                             "#!/bin/sh\necho \"$1\" >> '" + (dir / "runs").string() + "'\n" + body + "\n");
    ::chmod((dir / "helper.sh").c_str(), 0755);
    config::SecretsConfig s;
    s.exec.enabled = true;
    s.exec.command = {(dir / "helper.sh").string()};
    source = secrets::source_from_settings(test_support::test_keys(), s, 60, reads);
  }
  std::string runs() const { return test_support::read_file(dir / "runs"); }
  std::string program() const { return (dir / "helper.sh").string(); }
};

// Warnings and reads sit beside the result because they stay filled when resolving stops at an
// error. The result starts as an error, so an unused Resolution cannot pass for a success.
struct Resolution {
  common::Result<secrets::ResolvedEnv> result = common::Error("not run");
  std::vector<std::string> warnings;
  std::vector<secrets::SecretRead> reads;
};

// A null source means that no vault is connected, audit turns the read records on, and files holds
// the env file values for the fallback mode.
Resolution resolve(const std::vector<StepEnvVar>& vars, const std::string& mode, const secrets::SecretSource* source,
                   bool audit = true, const std::unordered_map<std::string, std::string>& files = {}) {
  Resolution r;
  // The fixed time makes the records' at field predictable: 53.5 seconds is printed as 53.500 with
  // the offset +00:00.
  const test_support::FakeClock fixed(*common::time_text::parse_rfc3339("2025-03-14T09:26:53.5Z"));
  r.result = secrets::resolve_env_vars(test_support::test_keys(), vars, mode, files, r.warnings, r.reads, source, audit,
                                       fixed);
  return r;
}

// A step entry takes over the place of the base entry with the same key, and a new key goes to the
// end. Keys are compared with case, and the whole entry is replaced, kind included.
TEST(StepEnv, MergeLaysTheStepOverTheWorkflowInPlace) {
  const std::vector<StepEnvVar> base{plain("A", "1"), plain("B", "2")};
  EXPECT_EQ(keys_and_values(secrets::merge_env_vars(base, {plain("B", "3"), plain("C", "4")})), "A=1 B=3 C=4 ");
  // A comes after C in the step, yet it keeps the first place it had in the base.
  EXPECT_EQ(keys_and_values(secrets::merge_env_vars(base, {plain("C", "4"), plain("A", "5")})), "A=5 B=2 C=4 ");
  // A key repeated within the step gives one entry with the last value.
  EXPECT_EQ(keys_and_values(secrets::merge_env_vars(base, {plain("c", "x"), plain("c", "y")})), "A=1 B=2 c=y ");
  EXPECT_EQ(keys_and_values(secrets::merge_env_vars({plain("Token", "a")}, {plain("TOKEN", "b")})), "Token=a TOKEN=b ");
  const auto replaced = secrets::merge_env_vars(base, {var(StepEnvVarKind::kSecret, "A", "s")});
  EXPECT_EQ(replaced[0].kind, StepEnvVarKind::kSecret);
}

TEST(StepEnv, ResolvesEachKindAndCollectsTheValuesToHide) {
  ::setenv("OMBRIX_TEST_STEP_VAR", "from-env", 1);
  ::setenv("OMBRIX_TEST_STEP_EMPTY", "", 1);
  // Older entries carry no kind, and the secret flag decides: set, the value is decrypted and
  // hidden; not set, it is plain.
  StepEnvVar legacy{"LEGACY", secrets::encrypt_secret(test_support::test_keys(), "old-flag"), std::nullopt, true};
  StepEnvVar legacy_plain{"LP", "visible", std::nullopt, false};
  ExecSource exec(R"(echo '{"pw": "vault-value"}')");
  // HAND holds ordinary text under the secret kind and is used as it stands. PLAIN occurs twice,
  // and the later entry wins in the environment.
  const std::vector<StepEnvVar> vars{
      plain("PLAIN", "p"),
      var(StepEnvVarKind::kSecret, "SECRET", secrets::encrypt_secret(test_support::test_keys(), "decrypted")),
      var(StepEnvVarKind::kSecret, "HAND", "typed-in"),
      legacy,
      legacy_plain,
      var(StepEnvVarKind::kEnv, "FROM_ENV", "OMBRIX_TEST_STEP_VAR"),
      var(StepEnvVarKind::kEnv, "EMPTY", "OMBRIX_TEST_STEP_EMPTY"),
      vault_var("PW", "vault://kv/app#pw"),
      plain("PLAIN", "later"),
  };
  auto r = resolve(vars, "fail", &*exec.source);
  ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
  // Values are collected in variable order. Process variables count as secret too, while p,
  // visible and later come from plain entries and are left out.
  EXPECT_EQ(r.result->secret_values,
            (std::vector<std::string>{"decrypted", "typed-in", "old-flag", "from-env", "", "vault-value"}));
  const auto& env = r.result->env;
  EXPECT_EQ(env.at("PLAIN"), "later");
  EXPECT_EQ(env.at("SECRET"), "decrypted");
  EXPECT_EQ(env.at("LP"), "visible");
  EXPECT_EQ(env.at("EMPTY"), "");
  EXPECT_EQ(env.at("PW"), "vault-value");
  EXPECT_TRUE(r.warnings.empty());
  ASSERT_EQ(r.reads.size(), 1u);
  // The record names the key and the reference but holds no value, so keeping it does not expose
  // the secret.
  EXPECT_EQ(common::compact(to_json(r.reads[0])),
            R"({"key":"PW","reference":"vault://kv/app#pw","at":"2025-03-14T09:26:53.500+00:00","ok":true})");

  // What the run does with them: no secret value survives in the run's log.
  secrets::Redactor redactor;
  for (const auto& v : r.result->secret_values) redactor.hide(v);
  std::string log = "p later visible";
  for (const auto& v : r.result->secret_values) log += " [" + v + "]";
  const std::string shown = redactor.apply(log);
  for (const char* v : {"decrypted", "typed-in", "old-flag", "from-env", "vault-value"}) {
    EXPECT_EQ(shown.find(v), std::string::npos) << shown;
  }
  EXPECT_EQ(shown.rfind("p later visible [", 0), 0u);
  ::unsetenv("OMBRIX_TEST_STEP_VAR");
  ::unsetenv("OMBRIX_TEST_STEP_EMPTY");
}

TEST(StepEnv, RefusesMissingProcessVariablesAndTheVaultCredentials) {
  ::unsetenv("OMBRIX_TEST_STEP_MISSING");
  auto r = resolve({var(StepEnvVarKind::kEnv, "X", "OMBRIX_TEST_STEP_MISSING")}, "fail", nullptr);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().to_string(),
            "'X' reads the process variable 'OMBRIX_TEST_STEP_MISSING', which is not set. Set it in the "
            "deployment (systemd EnvironmentFile, Kubernetes envFrom, compose environment) and restart "
            "the runner.");
  // Each name is set before the call, so the refusal is about the name and not a missing value. It
  // keeps a workflow from passing the runner's own Vault login to a step.
  for (const char* name : {"OMBRIX_VAULT_TOKEN", "OMBRIX_VAULT_SECRET_ID", "OMBRIX_VAULT_ROLE_ID", "VAULT_TOKEN",
                           "VAULT_SECRET_ID", "VAULT_ROLE_ID"}) {
    ::setenv(name, "credential", 1);
    r = resolve({var(StepEnvVarKind::kEnv, "LEAK", name)}, "fail", nullptr);
    ASSERT_FALSE(r.result.ok()) << name;
    EXPECT_EQ(r.result.error().to_string().rfind(std::string("'LEAK' reads the process variable '") + name +
                                                     "', which holds this runner's own Vault credentials",
                                                 0),
              0u);
    ::unsetenv(name);
  }
  // This check needs HOME to be set where the tests run, since an unset variable is refused.
  EXPECT_TRUE(resolve({var(StepEnvVarKind::kEnv, "OK", "HOME")}, "fail", nullptr).result.ok());
}

TEST(StepEnv, AVaultVariableNeedsASource) {
  // Neither the fallback mode nor the file value for PW helps here: fallback covers a read that
  // failed, not a vault that is not connected.
  auto r = resolve({plain("A", "1"), vault_var("PW", "vault://kv/app#pw")}, "fallback", nullptr, true, {{"PW", "x"}});
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().to_string(),
            "'PW' reads from a vault, but none is connected to this project. Connect one in the project "
            "settings, or change the variable's kind.");
  EXPECT_TRUE(r.reads.empty());
}

TEST(StepEnv, FailureModesDecideWhatAFailedReadBecomes) {
  ExecSource exec("exit 3");
  const std::string cause = exec.program() +
                            " exited with 3 (its stderr is in the server log, not here - it may contain the "
                            "secret it failed to fetch)";
  // Both variables name the same path and differ only in the field, so the helper's log would show
  // the same line twice if both were read.
  const std::vector<StepEnvVar> two{vault_var("PW", "vault://kv/app#pw"), vault_var("OTHER", "vault://kv/app#other")};

  auto r = resolve(two, "fail", &*exec.source);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().to_string(), "'PW': " + cause);
  EXPECT_EQ(exec.runs(), "vault://kv/app\n");  // the second variable was never asked for
  ASSERT_EQ(r.reads.size(), 1u);
  EXPECT_FALSE(r.reads[0].ok);

  // Mode names are matched with case. "Cache" is not "cache" and acts like fail, which is why the
  // error has no hint about the cache.
  r = resolve(two, "Cache", &*exec.source, false);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().to_string(), "'PW': " + cause);
  EXPECT_TRUE(r.reads.empty());  // audit off: nothing recorded, failures included

  // A file value that stands in for a vault value is still secret, so it joins the values to hide.
  // Each replaced variable gets its own warning.
  r = resolve(two, "fallback", &*exec.source, true, {{"PW", "file-pw"}, {"OTHER", "file-other"}});
  ASSERT_TRUE(r.result.ok());
  EXPECT_EQ(r.result->env.at("PW"), "file-pw");
  EXPECT_EQ(r.result->secret_values, (std::vector<std::string>{"file-pw", "file-other"}));
  ASSERT_EQ(r.warnings.size(), 2u);
  EXPECT_EQ(r.warnings[0], "[secrets] 'PW' fell back to the value from the env files - the vault said: " + cause);
  // The record tells how the vault read went, so ok is false although the variable got a value.
  EXPECT_EQ(r.reads.size(), 2u);
  EXPECT_FALSE(r.reads[1].ok);

  r = resolve(two, "fallback", &*exec.source, true, {{"PW", "file-pw"}});
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().to_string(),
            "'OTHER': " + cause +
                " (failure mode 'fallback', but no env file supplies 'OTHER' - with env files switched off "
                "there is nothing beneath the vault)");
  EXPECT_EQ(r.warnings.size(), 1u);  // the first fallback's warning stays

  // The helper has not succeeded once, so there is no earlier value to use, even with a lifetime
  // of 60 seconds.
  r = resolve(two, "cache", &*exec.source);
  ASSERT_FALSE(r.result.ok());
  EXPECT_EQ(r.result.error().to_string(),
            "'PW': " + cause +
                " (failure mode 'cache', but nothing was cached - a project with the cache TTL at 0 stores "
                "nothing to fall back to)");
}

TEST(StepEnv, CacheModeFallsBackToAnEarlierReadOfThisProcess) {
  const Json login{{"status", 200}, {"json", {{"auth", {{"client_token", "t"}, {"lease_duration", 600}}}}}};
  // The fake gives the read answers in turn and repeats the last one: the first read succeeds and
  // the later ones get 503.
  test_support::FakeVault fake(Json{{"POST /v1/auth/approle/login", {login}},
                                    {"GET /v1/kv/data/app",
                                     {Json{{"status", 200}, {"json", {{"data", {{"data", {{"pw", "earlier"}}}}}}}},
                                      Json{{"status", 503}, {"text", "sealed"}}}}});
  config::SecretsConfig s;
  s.vault.enabled = true;
  s.vault.url = fake.url();
  const std::vector<StepEnvVar> vars{vault_var("PW", "vault://kv/app#pw")};
  secrets::VaultReads reads;  // the instance's, shared by its runs
  {
    // The inner block destroys this source before the next one is made, so what the next one finds
    // must come from reads and not from a cache of its own.
    auto first_run = secrets::source_from_settings(test_support::test_keys(), s, 60, reads);
    ASSERT_TRUE(resolve(vars, "cache", &*first_run).result.ok());
  }
  auto next_run = secrets::source_from_settings(test_support::test_keys(), s, 60, reads);
  auto r = resolve(vars, "cache", &*next_run);
  ASSERT_TRUE(r.result.ok()) << r.result.error().to_string();
  EXPECT_EQ(r.result->env.at("PW"), "earlier");
  // The second run asked Vault although reads held a value only moments old. The shared entry
  // steps in after a failure and does not save the request.
  EXPECT_EQ(r.warnings,
            (std::vector<std::string>{"[secrets] 'PW' fell back to a cached value 0s old - the vault said: Vault "
                                      "returned 503 for kv/app: sealed"}));
  ASSERT_EQ(r.reads.size(), 1u);
  EXPECT_FALSE(r.reads[0].ok);

  // A lifetime of 0 turns the fallback off even though reads still holds the value.
  auto no_cache = secrets::source_from_settings(test_support::test_keys(), s, 0, reads);
  r = resolve(vars, "cache", &*no_cache);
  ASSERT_FALSE(r.result.ok());
  EXPECT_NE(r.result.error().to_string().find("(failure mode 'cache', but nothing was cached"), std::string::npos);
}

TEST(StepEnv, MaskingHidesOnlySecretValues) {
  // An entry in the older form. Masking also converts it: it comes back with the secret kind and
  // the flag cleared.
  StepEnvVar legacy{"L", "$enc$aa$bb", std::nullopt, true};
  const auto masked =
      secrets::mask_secrets({var(StepEnvVarKind::kSecret, "S", "$enc$x$y"), legacy, vault_var("V", "vault://kv/a#b"),
                             var(StepEnvVarKind::kEnv, "E", "HOME"), plain("P", "p")});
  // The mask is six bullets whatever the value, so it does not show how long the secret is.
  const std::string bullets = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";
  EXPECT_EQ(keys_and_values(masked), "S=" + bullets + " L=" + bullets + " V=vault://kv/a#b E=HOME P=p ");
  EXPECT_EQ(masked[1].kind, StepEnvVarKind::kSecret);
  EXPECT_FALSE(masked[1].secret);
}

TEST(StepEnv, SecretReadsFileHoldsRecordsInOrder) {
  std::vector<secrets::SecretRead> reads{{"A", "vault://kv/a#x", "2025-01-01T00:00:00+00:00", true},
                                         {"B", "vault://kv/b#y", "2025-01-01T00:00:01+00:00", false}};
  Json array = Json::array();
  // Records keep the order of the reads, the failed one included, and their keys stay in the order
  // key, reference, at, ok.
  for (const auto& r : reads) array.push_back(to_json(r));
  EXPECT_EQ(
      common::pretty(array),
      "[\n  {\n    \"key\": \"A\",\n    \"reference\": \"vault://kv/a#x\",\n    \"at\": "
      "\"2025-01-01T00:00:00+00:00\",\n    \"ok\": true\n  },\n  {\n    \"key\": \"B\",\n    "
      "\"reference\": \"vault://kv/b#y\",\n    \"at\": \"2025-01-01T00:00:01+00:00\",\n    \"ok\": false\n  }\n]");
}

}  // namespace
