/*
 * Checks how the whole configuration document is read from JSON and written back, without touching
 * the disk. Text goes through a helper that parses it and then decodes the parsed value, and the
 * result is compared either as compact JSON or as an exact error message. Together the cases fix
 * which sections may be absent or null, which defaults are filled in, and how an error names its
 * place.
 */
#include "config/velmora.h"

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/json_write.h"

namespace {

// The settings-file route: parsed first (the last duplicate wins), values hidden.
common::Result<config::Velmora> read(std::string_view text) {
  // A parse error is passed on unchanged. Decoding starts with an empty path, to which keys and
  // indexes are added, so an error can end in `/schedules/0/enabled`. With values hidden, a wrong
  // token is reported as `integer` and not as the number itself.
  auto v = common::parse(text);
  if (!v.ok()) return std::move(v).error();
  common::Context cx;
  cx.naming = common::Naming::kHideValues;
  return common::decode<config::Velmora>(*v, cx, "");
}

TEST(Velmora, EmptyObjectIsTheDefaultDocument) {
  auto doc = read("{}");
  ASSERT_TRUE(doc.ok());
  const auto j = to_json(*doc);
  // The three sections are written even when empty, while integrations that were not given leave
  // no key at all.
  EXPECT_EQ(j.size(), 3u);
  EXPECT_EQ(j["project_settings"]["pre_script"], "npx bddgen");
  EXPECT_EQ(common::compact(j["workflows"]), "[]");
  EXPECT_EQ(common::compact(j["schedules"]), "[]");
}

TEST(Velmora, IntegrationsAreCarriedWhole) {
  // A null `git` counts as absent, and the unknown top-level key is dropped. Sections that are
  // given gain their defaults: `email` holds just a port here but is written with all six of its
  // keys.
  auto doc = read(R"({"git": null, "unknown": 1,
      "xray": {"enabled": true, "auth": {"deployment": "cloud"}, "ratio": 0.5},
      "notifications": {"channels": [], "email": {"port": 587}},
      "reportportal": {}})");
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_FALSE(doc->git.has_value());
  const auto j = to_json(*doc);
  std::string keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + ",";
  // The keys come out in the document's own order, with the three fixed sections first although
  // the input has none of them. A sorted object would fail here.
  EXPECT_EQ(keys, "project_settings,workflows,schedules,xray,notifications,reportportal,");
  EXPECT_EQ(common::compact(j["xray"]), R"({"enabled":true,"auth":{"deployment":"cloud"},"ratio":0.5})");
  EXPECT_EQ(
      common::compact(j["notifications"]),
      R"({"enabled":false,"channels":[],"email":{"enabled":false,"host":"","port":587,"secure":false,"from":"","to":[]}})");
}

TEST(Velmora, DocumentsThatFailToRead) {
  // Null is refused for `workflows` and `project_settings`, unlike for `git`. For an absent field
  // the path names the object that lacks it, as in `/workflows/0`, while for a wrong type it names
  // the value itself.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"workflows": null})", "invalid type: null, expected a sequence at /workflows"},
      {R"({"project_settings": null})", "invalid type: null, expected struct ProjectSettings at /project_settings"},
      {R"({"git": "main"})", "invalid type: string, expected struct GitConfig at /git"},
      // As are the git settings.
      {R"({"git": {"enabled": "yes", "auth": {"method": "https"}}})",
       "invalid type: string, expected a boolean at /git/enabled"},
      {R"({"git": {"enabled": true, "remote": "https://h/r.git"}})", "missing field `auth` at /git"},
      // The sections of the test-management exports are read by their own records.
      {R"({"xray": {"enabled": "yes", "auth": {"deployment": "cloud"}}})",
       "invalid type: string, expected a boolean at /xray/enabled"},
      {R"({"xray": {"enabled": true}})", "missing field `auth` at /xray"},
      {R"({"reportportal": {"statusMap": {"passed": "P"}}})", "missing field `failed` at /reportportal/statusMap"},
      {R"({"reportportal": {"token": 5}})", "invalid type: integer, expected a string at /reportportal/token"},
      {R"({"schedules": [{"id": "1", "time": "09:00", "mode": "daily"}]})", "missing field `enabled` at /schedules/0"},
      {R"({"schedules": [{"id": "1", "time": "09:00", "mode": "daily", "enabled": "yes"}]})",
       "invalid type: string, expected a boolean at /schedules/0/enabled"},
      {R"({"workflows": [{"id": "1", "name": "n", "steps": []}]})", "missing field `enabled` at /workflows/0"},
      // The message of a settings file is printed: not even a choice name is shown.
      {R"({"workflows": [{"id": "1", "name": "n", "steps": [], "enabled": true,
                          "env_vars": [{"key": "A", "value": "v", "kind": "hunter2"}]}]})",
       "unknown variant, expected one of `plain`, `secret`, `env`, `vault` at "
       "/workflows/0/env_vars/0/kind"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message);
  }
}

TEST(Velmora, SchedulesAreWrittenWithAllSevenKeys) {
  // Reading does not check the range of a time, so `25:99` is kept as it stands. Optional keys
  // that are absent are written as null, and the unknown `x` is dropped.
  auto doc = read(R"({"schedules": [
      {"id": "1700000000000", "time": "25:99", "mode": "weekly", "enabled": true, "x": 1},
      {"id": "2", "workflow": "wf", "env": "staging", "time": "09:00", "mode": "once",
       "enabled": false, "last_run": "2025-03-14T09:26:53+00:00"}]})");
  ASSERT_TRUE(doc.ok()) << doc.error().to_string();
  EXPECT_EQ(common::compact(to_json(doc->schedules)),
            R"([{"id":"1700000000000","workflow":null,"env":null,"time":"25:99","mode":"weekly",)"
            R"("enabled":true,"last_run":null},{"id":"2","workflow":"wf","env":"staging",)"
            R"("time":"09:00","mode":"once","enabled":false,"last_run":"2025-03-14T09:26:53+00:00"}])");
}

}  // namespace
