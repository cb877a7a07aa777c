/*
 * Checks how the variables of an env file move into a workflow: plan sorts them into Vault
 * references and plain copies, describe_text prints the plan, and apply writes the secret fields
 * to Vault and then saves the workflow. FakeVault answers from a table of routes and logs the
 * requests, while Project keeps a settings document in a temporary folder. The apply tests look at
 * both sides, since the order of lookup, Vault write and save decides what a failure leaves
 * behind.
 */
#include <gtest/gtest.h>

#include "common/json.h"
#include "config/secrets_config.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "secrets/secret_source.h"
#include "secrets/secrets_import.h"
#include "support/fake_vault.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

using common::Json;
using config::StepEnvVar;
using config::StepEnvVarKind;
using test_support::FakeVault;

// The Vault read cache of the one instance these tests stand for, shared by every client.
secrets::VaultReads& instance_reads() {
  static secrets::VaultReads reads;
  return reads;
}

const char* kTarget = "vault://kv/team/app";
const char* kSecretPath = "/v1/kv/data/team/app";

Json answer(int status, Json body) { return Json{{"status", status}, {"json", std::move(body)}}; }
Json login_answer() { return answer(200, {{"auth", {{"client_token", "tok"}, {"lease_duration", 600}}}}); }

// Prints the effective kind, not the stored one, so an old entry with no kind but the secret flag
// set still shows how it is treated.
std::string describe_vars(const std::vector<StepEnvVar>& vars) {
  std::string out;
  for (const auto& v : vars) {
    out += v.key + "=" + v.value + "(" + config::step_env_var_kind_name(v.effective_kind()) + ") ";
  }
  return out;
}

TEST(SecretsImport, FindsSecretLookingNames) {
  // The match ignores case and looks inside words: MONKEY and KEYBOARD_LAYOUT contain KEY, and
  // PASSENGER_COUNT contains PASS.
  for (const char* yes : {"API_TOKEN", "db_password", "Passwd", "MONKEY", "KEYBOARD_LAYOUT", "PASSENGER_COUNT",
                          "aws_secret_access_key", "my_credential"}) {
    EXPECT_TRUE(secrets::is_secret_looking(yes)) << yes;
  }
  for (const char* no : {"AUTH_URL", "USERNAME", "BASE_URL", ""}) {
    EXPECT_FALSE(secrets::is_secret_looking(no)) << no;
  }
}

TEST(SecretsImport, PlansVaultFieldsInLowerCaseAndPlainCopies) {
  // API_KEY and api_key both become the field api_key. Both variables stay in the plan but share
  // that field, and the one later in byte order supplies its value: upper case sorts first, so
  // "lower" replaces "upper".
  auto p = secrets::plan({{"DB_Password", "pw"}, {"BASE_URL", "https://x"}, {"API_KEY", "upper"}, {"api_key", "lower"}},
                         kTarget);
  ASSERT_TRUE(p.ok()) << p.error().to_string();
  EXPECT_EQ(describe_vars(p->vars),
            "API_KEY=vault://kv/team/app#api_key(vault) BASE_URL=https://x(plain) "
            "DB_Password=vault://kv/team/app#db_password(vault) api_key=vault://kv/team/app#api_key(vault) ");
  EXPECT_EQ(p->fields, (std::map<std::string, std::string>{{"api_key", "lower"}, {"db_password", "pw"}}));
  EXPECT_FALSE(p->vars[0].secret);

  // The target must name a whole secret, because plan appends # and a field for each variable
  // itself.
  const std::pair<const char*, std::string> refused[] = {
      {"vault://kv/team/app#pw", "--to must name a path, not a field: vault://kv/team/app#pw"},
      {"kv/team/app", "A vault reference must start with vault://"},
      {"vault://kv/team/app?version=2", "--to must name a path, not a version: vault://kv/team/app?version=2"},
  };
  for (const auto& [target, message] : refused) {
    auto r = secrets::plan({{"A", "1"}}, target);
    ASSERT_FALSE(r.ok()) << target;
    EXPECT_EQ(r.error().to_string(), message);
  }
}

TEST(SecretsImport, DescribesThePlanByteForByte) {
  auto p = secrets::plan({{"API_TOKEN", "t"}, {"BASE_URL", "u"}, {"A_VERY_LONG_VARIABLE_NAME_OVER_28", "v"}}, kTarget);
  ASSERT_TRUE(p.ok());
  // Names are padded to 28 columns but not cut, so the 33-character name pushes its arrow to the
  // right. API_TOKEN comes before it because P sorts before the underscore.
  EXPECT_EQ(secrets::describe_text(*p, kTarget, "nightly", true),
            "\n"
            "  Would import 3 variable(s):\n"
            "    API_TOKEN                    -> vault  vault://kv/team/app#api_token\n"
            "    A_VERY_LONG_VARIABLE_NAME_OVER_28 -> plain  (stays visible in the workflow)\n"
            "    BASE_URL                     -> plain  (stays visible in the workflow)\n"
            "\n"
            "  Vault path:     vault://kv/team/app\n"
            "  Workflow:       nightly\n"
            "  The env file is left untouched. Switch the project off env files separately,\n"
            "  once a dry run of the workflow resolves cleanly.\n"
            "\n");
  const std::string real = secrets::describe_text(*p, kTarget, "nightly", false);
  EXPECT_EQ(real.substr(0, 28), "\n  Importing 3 variable(s):\n");

  testing::internal::CaptureStdout();
  secrets::describe(*p, kTarget, "nightly", false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), real);
}

// A project folder with one workflow "wf-1" named "Nightly".
struct Project {
  test_support::TempDir dir;
  Project() {
    config::Velmora doc;
    config::Workflow wf;
    wf.id = "wf-1";
    wf.name = "Nightly";
    wf.enabled = true;
    // FIRST must survive an import untouched. API_TOKEN is in the older form, with no kind and the
    // secret flag set, and is there to be replaced.
    wf.env_vars = {StepEnvVar::of(StepEnvVarKind::kPlain, "FIRST", "keep"),
                   StepEnvVar{"API_TOKEN", "$enc$old", std::nullopt, true}};
    doc.workflows.push_back(wf);
    auto other = wf;
    other.id = "wf-2";
    other.name = "Other";
    other.env_vars.clear();
    doc.workflows.push_back(other);
    // EXPECT, because GoogleTest's ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(config::settings().save_velmora(dir.path(), doc).ok());
  }
  // Loads the document again on each call, so a test sees what apply saved and not what the
  // constructor built.
  std::vector<StepEnvVar> vars(std::size_t i = 0) const {
    return config::settings().load_velmora(dir.path()).workflows.at(i).env_vars;
  }
};

// A client made from these settings logs in through AppRole, so a test that reaches Vault lists
// that login route. 60 is the cache lifetime in seconds.
secrets::SecretSource source_for(const FakeVault& fake) {
  config::SecretsConfig s;
  s.vault.enabled = true;
  s.vault.url = fake.url();
  return std::move(*secrets::source_from_settings(test_support::test_keys(), s, 60, instance_reads()));
}

// apply reads the stored secret and posts it back whole with the new fields laid over it, because
// a KV v2 write stores just the fields it is given. Here api_token goes from old to new-token,
// while keep and the number 7 are carried along.
TEST(SecretsImport, AppliesAndKeepsTheFieldsAlreadyStored) {
  FakeVault fake(Json{{"POST /v1/auth/approle/login", {login_answer()}},
                      {"GET /v1/kv/data/team/app",
                       {answer(200, {{"data", {{"data", {{"keep", "k"}, {"n", 7}, {"api_token", "old"}}}}}})}},
                      {"POST /v1/kv/data/team/app", {answer(200, Json::object())}}});
  Project project;
  const auto source = source_for(fake);
  auto p = secrets::plan({{"API_TOKEN", "new-token"}, {"BASE_URL", "https://x"}}, kTarget);
  ASSERT_TRUE(p.ok());
  // The workflow can be given by id or by name. The repeat also shows that entries are replaced in
  // place and not added twice.
  for (int run = 0; run < 2; ++run) {
    auto st = secrets::apply(project.dir.path(), source, *p, kTarget, run == 0 ? "wf-1" : "Nightly");
    ASSERT_TRUE(st.ok()) << st.error().to_string();
  }
  EXPECT_EQ(describe_vars(project.vars()),
            "FIRST=keep(plain) API_TOKEN=vault://kv/team/app#api_token(vault) BASE_URL=https://x(plain) ");
  EXPECT_FALSE(project.vars()[1].secret);
  EXPECT_TRUE(project.vars(1).empty());

  std::vector<Json> writes;
  for (const auto& r : fake.requests()) {
    if (r["method"] == "POST" && r["path"] == kSecretPath) writes.push_back(r);
  }
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[0]["body"], R"({"data":{"api_token":"new-token","keep":"k","n":7}})");
}

TEST(SecretsImport, AnUnknownWorkflowWritesNothing) {
  FakeVault fake(Json{{"POST /v1/auth/approle/login", {login_answer()}}});
  Project project;
  auto p = secrets::plan({{"API_TOKEN", "t"}}, kTarget);
  // Names are compared with case, so "nightly" does not find "Nightly". The lookup comes before
  // any contact with Vault, and not even a login is sent.
  auto st = secrets::apply(project.dir.path(), source_for(fake), *p, kTarget, "nightly");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "No workflow 'nightly' in this project");
  EXPECT_TRUE(fake.requests().empty());
}

TEST(SecretsImport, APathWithoutASecretAndAPlanWithoutSecrets) {
  FakeVault fake(Json{{"POST /v1/auth/approle/login", {login_answer()}},
                      {"POST /v1/kv/data/team/app", {answer(204, Json::object())}}});
  Project project;
  const auto source = source_for(fake);
  auto p = secrets::plan({{"USERNAME", "me"}}, kTarget);
  ASSERT_TRUE(secrets::apply(project.dir.path(), source, *p, kTarget, "Other").ok());
  EXPECT_TRUE(fake.requests().empty());  // nothing secret: Vault is not contacted
  EXPECT_EQ(describe_vars(project.vars(1)), "USERNAME=me(plain) ");

  p = secrets::plan({{"DB_PASS", "pw"}}, kTarget);
  auto st = secrets::apply(project.dir.path(), source, *p, kTarget, "Other");
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_EQ(fake.requests().back()["body"], R"({"data":{"db_pass":"pw"}})");  // the 404 read starts empty
}

// Vault is written before the workflow is saved. In the other order, a refused write would leave
// variables pointing at fields that were never stored.
TEST(SecretsImport, AFailedWriteLeavesTheWorkflowAlone) {
  FakeVault fake(Json{{"POST /v1/auth/approle/login", {login_answer()}},
                      {"POST /v1/kv/data/team/app", {answer(403, Json::object())}}});
  Project project;
  const auto before = describe_vars(project.vars());
  auto p = secrets::plan({{"API_TOKEN", "t"}}, kTarget);
  auto st = secrets::apply(project.dir.path(), source_for(fake), *p, kTarget, "wf-1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(),
            "Writing vault://kv/team/app: The vault refused to write kv/team/app - the token's policy "
            "grants no create/update there");
  EXPECT_EQ(describe_vars(project.vars()), before);

  // The helper does not exist, yet the error speaks of writing: an exec source is turned down for
  // its type, whatever its command.
  config::SecretsConfig exec;
  exec.exec.enabled = true;
  exec.exec.command = {"/nonexistent/helper"};
  st = secrets::apply(project.dir.path(),
                      *secrets::source_from_settings(test_support::test_keys(), exec, 60, instance_reads()), *p,
                      kTarget, "wf-1");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(),
            "Writing vault://kv/team/app: The exec provider cannot write. Put the secrets in place "
            "with your own tooling, then add the variables to the workflow by hand.");
}

}  // namespace
