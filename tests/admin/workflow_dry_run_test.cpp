// The workflow secrets dry run on a real dashboard against the fake Vault: every kind of
// variable, the step merge, who may dry-run which workflow, and that no value is shown.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/admin_server.h"
#include "common/json_read.h"
#include "config/settings.h"
#include "secrets/secret_crypto.h"
#include "support/fake_program.h"
#include "support/fake_vault.h"

namespace {

using common::Json;
using config::StepEnvVar;
using config::StepEnvVarKind;
using test_support::account;
using test_support::AdminServer;
using test_support::FakeVault;

// Runs the workflow dry run over HTTP with a fake Vault behind it and checks what is reported for
// the variables of each step and who is refused. A setup callback stores two workflows, the
// encrypted Vault token and the project's vault switch before any request is made. The main test
// compares whole JSON records and then searches the answer for the values that must not appear.
// The second test turns the switch off and expects the vault variable to fail without a request
// reaching the fake.
Json answer(int status, Json body) { return Json{{"status", status}, {"json", std::move(body)}}; }

// The three callers cover the permission cases: vera's role may not resolve at all, lea may
// resolve only w1, and ada has no workflow list that limits her.
std::vector<config::User> accounts() {
  auto limited = account("lea", "executor", std::vector<std::string>{"shop"});
  limited.workflows = std::vector<std::string>{"w1"};
  return {account("vera", "viewer", std::vector<std::string>{"shop"}), limited,
          account("ada", "admin", std::vector<std::string>{"shop"})};
}

// Sets only the older secret flag and leaves the kind at its default. The report must still call
// such a variable "secret".
StepEnvVar legacy_secret(const std::string& key, const std::string& sealed) {
  StepEnvVar v;
  v.key = key;
  v.value = sealed;
  v.secret = true;
  return v;
}

// Workflow w1 "Nightly" (disabled) with every kind of variable and two steps, w2 without
// steps; Vault at `url` in the secrets settings; the project's vault switch as given.
std::function<void(test_support::Instance&)> project(const std::string& url, bool vault_on) {
  // Both arguments are captured by value because the callback runs after this function has
  // returned.
  return [url, vault_on](test_support::Instance& inst) {
    test_support::store_vault(inst, url, [](config::SecretsConfig& s, const test_support::Instance& i) {
      s.vault.auth.method = "token";
      // The token must be encrypted with the key of this very instance, so it can be prepared only
      // inside the callback, where that key is at hand.
      s.vault.auth.token = secrets::encrypt_secret_with(i.encryption_key(), "root-token");
      s.failure_mode = "fallback";  // the dry run resolves in mode "fail" all the same
    });
    config::Workflow w1;
    w1.id = "w1";
    w1.name = "Nightly";
    // A disabled workflow can still be resolved: the request for it below expects 200.
    w1.enabled = false;
    // The order matters, because the tests address the reported variables by position: BASE is 0,
    // DB_USER is 4 and DB_NOPE is 5.
    w1.env_vars = {StepEnvVar::of(StepEnvVarKind::kPlain, "BASE", "plain-value"),
                   legacy_secret("PASSWORD", secrets::encrypt_secret_with(inst.encryption_key(), "hunter2")),
                   StepEnvVar::of(StepEnvVarKind::kEnv, "FROM_ENV", "DRY_RUN_SET_VARIABLE"),
                   StepEnvVar::of(StepEnvVarKind::kEnv, "MISSING_ENV", "DRY_RUN_UNSET_VARIABLE"),
                   StepEnvVar::of(StepEnvVarKind::kVault, "DB_USER", "vault://kv/team/app#user"),
                   StepEnvVar::of(StepEnvVarKind::kVault, "DB_NOPE", "vault://kv/team/app#nope")};
    config::WorkflowStep plain_step;
    plain_step.project = "chromium";
    config::WorkflowStep own_step;
    own_step.project = "firefox";
    // The step lists EXTRA before BASE on purpose for the merge check. The overriding BASE takes
    // the workflow variable's place at position 0, and the new EXTRA goes to the end at position
    // 6.
    own_step.env_vars = {StepEnvVar::of(StepEnvVarKind::kPlain, "EXTRA", "x"),
                         StepEnvVar::of(StepEnvVarKind::kPlain, "BASE", "step-value")};
    w1.steps = {plain_step, own_step};
    config::Workflow w2;
    w2.id = "w2";
    w2.name = "Empty";
    config::Velmora doc;
    doc.project_settings.vault_enabled = vault_on;
    doc.workflows = {w1, w2};
    ASSERT_TRUE(config::settings().save_velmora_in(inst.path(), inst.path(), doc).ok());
  };
}

// Builds the full record expected for one variable. Comparing whole records means an unexpected
// extra field, such as the value itself, fails the test.
Json variable(const std::string& key, const std::string& kind, bool ok, const Json& error, const Json& source,
              bool overrides = false) {
  return Json{{"error", error},  {"key", key}, {"kind", kind}, {"ok", ok}, {"overrides_workflow", overrides},
              {"source", source}};
}

TEST(WorkflowDryRun, ReportsEveryVariableWithoutItsValue) {
  // The doubly nested "data" is the reply form of Vault's key-value engine, version 2. The stored
  // secret has a "user" field and no "nope", so one reference resolves and the other fails from
  // the same path.
  FakeVault fake(
      Json::object({{"GET /v1/kv/data/team/app", {answer(200, {{"data", {{"data", {{"user", "db-admin"}}}}}})}}}));
  test_support::ScopedEnv set("DRY_RUN_SET_VARIABLE", "env-value");
  // Passing no value removes the variable for the test, so the outcome doesn't depend on the
  // environment the tests run in.
  test_support::ScopedEnv unset("DRY_RUN_UNSET_VARIABLE", std::nullopt);
  AdminServer server(accounts(), project(fake.url(), true));
  ASSERT_NE(server.port(), 0) << server.startup();

  // These four variables read the same in both steps and sit at positions 1 to 4. BASE differs
  // between the steps, and DB_NOPE is checked apart because only the start of its message is
  // fixed.
  const Json shared = Json::array({
      variable("PASSWORD", "secret", true, nullptr, nullptr),
      variable("FROM_ENV", "env", true, nullptr, "DRY_RUN_SET_VARIABLE"),
      variable("MISSING_ENV", "env", false,
               "'MISSING_ENV' reads the process variable 'DRY_RUN_UNSET_VARIABLE', which is not set. Set it in the "
               "deployment (systemd EnvironmentFile, Kubernetes envFrom, compose environment) and restart the runner.",
               "DRY_RUN_UNSET_VARIABLE"),
      variable("DB_USER", "vault", true, nullptr, "vault://kv/team/app#user"),
  });
  // By its name: the executor's list holds the id of the workflow found.
  const auto r = server.call("POST", "/api/workflows/Nightly/resolve", "lea");
  // Two variables can't be resolved, yet the status is 200: such failures are reported per
  // variable and don't fail the request.
  ASSERT_EQ(r.status, 200) << r.body;
  auto body = common::parse(r.body);
  ASSERT_TRUE(body.ok());
  EXPECT_EQ((*body)["workflow"], "Nightly");
  const Json& steps = (*body)["steps"];
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0]["index"], 1);
  EXPECT_EQ(steps[0]["project"], "chromium");
  EXPECT_EQ(steps[1]["index"], 2);
  EXPECT_EQ(steps[1]["project"], "firefox");
  for (int s = 0; s < 2; ++s) {
    const Json& vars = steps[s]["variables"];
    // The first step has the six workflow variables. The second has seven, as its BASE replaces
    // one and only EXTRA is added.
    ASSERT_EQ(vars.size(), s == 0 ? 6u : 7u);
    EXPECT_EQ(vars[0], s == 0 ? variable("BASE", "plain", true, nullptr, nullptr)
                              : variable("BASE", "plain", true, nullptr, nullptr, true));
    for (std::size_t i = 0; i < shared.size(); ++i) EXPECT_EQ(vars[i + 1], shared[i]) << s << " " << i;
    EXPECT_EQ(vars[5]["key"], "DB_NOPE");
    EXPECT_FALSE(vars[5]["ok"].get<bool>());
    EXPECT_TRUE(vars[5]["error"].get<std::string>().starts_with("'DB_NOPE': ")) << vars[5];
  }
  EXPECT_EQ(steps[1]["variables"][6], variable("EXTRA", "plain", true, nullptr, nullptr));
  // Plain values must stay out as well, not only secrets. The last entry is the marker that starts
  // an encrypted value, so the stored form must not leak either.
  for (const char* value : {"hunter2", "env-value", "db-admin", "step-value", "plain-value", "$enc$"}) {
    EXPECT_EQ(r.body.find(value), std::string::npos) << value;
  }

  EXPECT_EQ(server.call("POST", "/api/workflows/w2/resolve", "ada").body, R"({"steps":[],"workflow":"Empty"})");
  // For lea, the unknown w9 is answered exactly like the existing w2, so she can't tell which
  // workflows exist; ada, who has no such limit, gets 404. The refusal of vera has a different
  // body because it concerns her role, not the workflow.
  const struct {
    std::string path;
    std::string caller;
    int status;
    std::string answer;
  } refusals[] = {
      {"/api/workflows/w2/resolve", "lea", 403, R"({"message":"You are not allowed to run this workflow."})"},
      {"/api/workflows/Empty/resolve", "lea", 403, R"({"message":"You are not allowed to run this workflow."})"},
      {"/api/workflows/w9/resolve", "ada", 404, R"({"message":"No such workflow."})"},
      {"/api/workflows/w9/resolve", "lea", 403, R"({"message":"You are not allowed to run this workflow."})"},
      {"/api/workflows/w1/resolve", "vera", 403, R"({"error":"Forbidden"})"},
  };
  for (const auto& c : refusals) {
    const auto refused = server.call("POST", c.path, c.caller);
    EXPECT_EQ(refused.status, c.status) << c.path << " " << c.caller;
    EXPECT_EQ(refused.body, c.answer) << c.path << " " << c.caller;
  }
}

TEST(WorkflowDryRun, TheProjectVaultSwitchOffConnectsNoSource) {
  FakeVault fake(
      Json::object({{"GET /v1/kv/data/team/app", {answer(200, {{"data", {{"data", {{"user", "db-admin"}}}}}})}}}));
  AdminServer server(accounts(), project(fake.url(), false));
  const auto r = server.call("POST", "/api/workflows/w1/resolve", "ada");
  auto body = common::parse(r.body);
  ASSERT_TRUE(body.ok()) << r.body;
  // Position 4 is DB_USER, the reference that resolves when the switch is on, so the switch alone
  // explains the failure.
  const Json& db_user = (*body)["steps"][0]["variables"][4];
  EXPECT_EQ(db_user, variable("DB_USER", "vault", false,
                              "'DB_USER' reads from a vault, but none is connected to this project. Connect one in the "
                              "project settings, or change the variable's kind.",
                              "vault://kv/team/app#user"));
  // The error must be decided before any contact: the fake is running and would have answered.
  EXPECT_EQ(fake.requests().size(), 0u);
}

}  // namespace
