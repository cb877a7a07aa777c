/*
 * Checks how workflows, their steps and their variables are read from JSON and written back, and
 * how webhook tokens are made. Most cases decode text directly, which reports duplicate keys as
 * errors, and then compare an exact message or the compact output. The output rules differ from
 * field to field, above all for empty lists and nulls, so the expected strings show what a stored
 * workflow looks like after a save.
 */
#include "config/workflow.h"

#include <gtest/gtest.h>

#include <regex>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/password.h"

namespace {

using config::StepEnvVarKind;

// Decoding straight from text sees each key as it arrives, so a duplicate is an error here, unlike
// on the route through an already parsed value.
template <class T>
common::Result<T> from_text(std::string_view text) {
  return common::decode_text<T>(text);
}

template <class T>
std::string round_trip(std::string_view text) {
  // A failed read is recorded without stopping, since a fatal assertion cannot be used in a
  // function that returns a value. The empty string then makes the caller's comparison fail too.
  auto r = from_text<T>(text);
  EXPECT_TRUE(r.ok()) << text << ": " << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? common::compact(to_json(*r)) : "";
}

TEST(Workflow, MinimalWorkflowTakesItsDefaults) {
  auto w = from_text<config::Workflow>(R"({"id": "1", "name": "Smoke", "steps": [], "enabled": true})");
  ASSERT_TRUE(w.ok());
  EXPECT_TRUE(w->env_vars.empty());
  // Failed steps stop the run by default and are not rerun. These defaults are written out, while
  // optional fields without a value leave no key.
  EXPECT_EQ(w->auto_rerun_failed, 0u);
  EXPECT_TRUE(w->stop_on_failure);
  EXPECT_FALSE(w->xray_push || w->rp_push);
  EXPECT_FALSE(w->webhook_token_hash || w->notify_on || w->notify_channels || w->xray_test_plan_key ||
               w->xray_test_environment);
  EXPECT_EQ(common::compact(to_json(*w)), R"({"id":"1","name":"Smoke","steps":[],"enabled":true,"auto_rerun_failed":0,)"
                                          R"("stop_on_failure":true,"xray_push":false,"rp_push":false})");
}

TEST(Workflow, ReadErrorsCarryTheFixedMessages) {
  // When several required keys are absent, one is named: with both `steps` and `enabled` gone, the
  // message is about `steps`. Choice names are case-sensitive, so `Secret` is not `secret`. Values
  // appear in these messages, as the default naming does not hide them.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"id": "1", "name": "n", "steps": []})", "missing field `enabled`"},
      {R"({"id": "1", "name": "n"})", "missing field `steps`"},
      {R"({"id": "1", "name": "n", "name": "m", "steps": [], "enabled": true})", "duplicate field `name`"},
      {R"({"id": "1", "name": "n", "steps": [{"config": "c"}], "enabled": true})", "missing field `project`"},
      {R"({"id": "1", "name": "n", "enabled": true, "steps": [],
           "env_vars": [{"key": "A", "value": "v", "kind": "Secret"}]})",
       "unknown variant `Secret`, expected one of `plain`, `secret`, `env`, `vault`"},
      {R"({"id": "1", "name": "n", "enabled": true, "steps": [],
           "env_vars": [{"key": "A", "value": "v", "kind": "env", "kind": "env"}]})",
       "duplicate field `kind`"},
      {R"({"id": "1", "name": "n", "enabled": true, "steps": [], "env_vars": [{"key": "A"}]})",
       "missing field `value`"},
      // Absent required keys are settled when the object ends: a wrong value wins.
      {R"({"name": 5, "steps": [], "enabled": true})", "invalid type: integer `5`, expected a string"},
      {R"({"id": "1", "steps": [{"config": "c"}], "enabled": true})", "missing field `project`"},
      {R"({"steps": [], "auto_rerun_failed": -1})", "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& [text, message] : cases) {
    auto r = from_text<config::Workflow>(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message);
  }
  // Through an already parsed value, the last of two duplicates counts.
  auto parsed = common::parse(R"({"id": "1", "name": "n", "name": "m", "steps": [], "enabled": true})");
  auto w = common::decode<config::Workflow>(*parsed);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(w->name, "m");
}

TEST(Workflow, TypesAreStrict) {
  // Nothing is converted: a quoted `true` is not a boolean and 1.5 is not rounded. 4294967296 is
  // one above the largest 32-bit unsigned number, which is accepted below. Leaving out `env_vars`
  // or `stop_on_failure` gives the default, but null is refused.
  const char* refused[] = {
      R"({"id": "1", "name": "n", "steps": [], "enabled": "true"})",
      R"({"id": 1, "name": "n", "steps": [], "enabled": true})",
      R"({"id": "1", "name": "n", "steps": [], "enabled": true, "auto_rerun_failed": -1})",
      R"({"id": "1", "name": "n", "steps": [], "enabled": true, "auto_rerun_failed": 1.5})",
      R"({"id": "1", "name": "n", "steps": [], "enabled": true, "auto_rerun_failed": 4294967296})",
      R"({"id": "1", "name": "n", "steps": [], "enabled": true, "env_vars": null})",
      R"({"id": "1", "name": "n", "steps": [], "enabled": true, "stop_on_failure": null})",
      R"({"id": "1", "name": "n", "steps": [], "enabled": true, "env_vars": [{"key": "A", "value": 5}]})",
      R"({"id": "1", "name": "n", "steps": [], "enabled": true, "env_vars": [{"key": "A", "value": "v", "secret": "true"}]})",
  };
  for (const char* text : refused) EXPECT_FALSE(from_text<config::Workflow>(text).ok()) << text;
  auto max = from_text<config::Workflow>(
      R"({"id": "1", "name": "n", "steps": [], "enabled": true, "auto_rerun_failed": 4294967295})");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ(max->auto_rerun_failed, 4294967295u);
}

TEST(Workflow, WrittenBackAsRead) {
  // Empty lists are not treated alike: a workflow drops an empty `env_vars` but keeps an empty
  // `notify_channels`. A null `notify_on` is dropped, and so is the unknown `extra`.
  EXPECT_EQ(round_trip<config::Workflow>(
                R"({"id": "1", "name": "n", "steps": [], "enabled": false, "env_vars": [],
                    "notify_channels": [], "notify_on": null, "webhook_token_hash": "$scrypt$a$b",
                    "extra": {"x": 1}})"),
            R"({"id":"1","name":"n","steps":[],"enabled":false,"auto_rerun_failed":0,)"
            R"("stop_on_failure":true,"webhook_token_hash":"$scrypt$a$b","xray_push":false,)"
            R"("rp_push":false,"notify_channels":[]})");
  EXPECT_EQ(round_trip<config::WorkflowStep>(R"({"project": "chromium", "grep": null})"),
            R"({"config":"","project":"chromium"})");
  // A step, unlike a workflow, keeps an empty `env_vars`, so an empty list stays distinct from an
  // absent one. The absent `config` is written as an empty string.
  EXPECT_EQ(round_trip<config::WorkflowStep>(R"({"project": "p", "env_vars": [], "unknown": 1})"),
            R"({"config":"","project":"p","env_vars":[]})");
  EXPECT_EQ(round_trip<config::StepEnvVar>(R"({"key": "K", "value": "v", "secret": true})"),
            R"({"key":"K","value":"v","secret":true})");
  // A null `kind` and a false `secret` both mean the same as leaving the key out, so neither is
  // written.
  EXPECT_EQ(round_trip<config::StepEnvVar>(R"({"key": "K", "value": "v", "kind": null, "secret": false})"),
            R"({"key":"K","value":"v"})");
}

TEST(Workflow, EveryKeyIsWrittenInItsPlace) {
  // The text is already in output form, without spaces and in the written key order, so it must
  // come back byte for byte. It covers both ways of marking a variable, by `kind` and by `secret`.
  const std::string full =
      R"({"id":"1","name":"Nightly","env_vars":[{"key":"A","value":"vault://kv/a#b","kind":"vault"},)"
      R"({"key":"B","value":"$enc$1$2","secret":true}],"steps":[{"config":"pw.config.ts",)"
      R"("project":"chromium","grep":"@smoke","env_vars":[{"key":"C","value":"c","kind":"plain"}]}],)"
      R"("enabled":true,"auto_rerun_failed":2,"stop_on_failure":false,"webhook_token_hash":"$scrypt$h",)"
      R"("xray_push":true,"xray_test_plan_key":"QA-1","xray_test_environment":"staging",)"
      R"("rp_push":true,"notify_on":"failure","notify_channels":["mail","chat"]})";
  EXPECT_EQ(round_trip<config::Workflow>(full), full);
  // An empty map is not accepted as an empty list of steps.
  auto w = from_text<config::Workflow>(R"({"id": "1", "name": "n", "steps": {}, "enabled": true})");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().to_string(), "invalid type: map, expected a sequence");
  auto kind = from_text<config::StepEnvVar>(R"({"key": "K", "value": "v", "kind": 1})");
  ASSERT_FALSE(kind.ok());
  EXPECT_EQ(kind.error().to_string(), "invalid type: integer `1`, expected enum StepEnvVarKind");
}

TEST(Workflow, EffectiveKind) {
  // An explicit `kind` wins, even `plain` over a true `secret`. Without it, `secret` decides
  // between secret and plain. The helper takes the value without checking the result, so its texts
  // must be valid.
  auto var = [](std::string_view text) { return from_text<config::StepEnvVar>(text).value(); };
  EXPECT_EQ(var(R"({"key": "K", "value": "v", "secret": true})").effective_kind(), StepEnvVarKind::kSecret);
  EXPECT_EQ(var(R"({"key": "K", "value": "v"})").effective_kind(), StepEnvVarKind::kPlain);
  EXPECT_EQ(var(R"({"key": "K", "value": "v", "kind": "plain", "secret": true})").effective_kind(),
            StepEnvVarKind::kPlain);
  EXPECT_EQ(var(R"({"key": "K", "value": "vault://kv/a#b", "kind": "vault"})").effective_kind(),
            StepEnvVarKind::kVault);
  // A variable built in code carries its kind and no `secret` key. The arguments are the kind, the
  // key and then the value.
  const auto of = config::StepEnvVar::of(StepEnvVarKind::kEnv, "HOME_DIR", "HOME");
  EXPECT_EQ(common::compact(to_json(of)), R"({"key":"HOME_DIR","value":"HOME","kind":"env"})");
}

TEST(Workflow, WebhookTokensAreStoredOnlyAsHashes) {
  // The plain token is returned next to its hash, and the hash alone is enough to check a token
  // later. Two calls must differ in both parts, or one token could stand in for another.
  const auto [token, hash] = config::generate_webhook_token();
  const auto [token2, hash2] = config::generate_webhook_token();
  EXPECT_TRUE(std::regex_match(token, std::regex("trvh_[0-9a-f]{64}"))) << token;
  // The prefix `trvh_` has 5 characters and 64 hexadecimal digits follow, 69 in all.
  EXPECT_EQ(token.size(), 69u);
  EXPECT_NE(token, token2);
  EXPECT_NE(hash, hash2);
  // The hash must not contain the token itself, or storing it would give the token away.
  EXPECT_EQ(hash.find(token), std::string::npos);
  EXPECT_TRUE(common::verify_password(token, hash));
  EXPECT_FALSE(common::verify_password(token2, hash));
}

}  // namespace
