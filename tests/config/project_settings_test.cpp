/*
 * Checks how a project's settings are read from JSON, given defaults and written back, along with
 * the helpers for prefixes, package managers and runtimes. Most tests send text through read and
 * to_json and compare the exact output, which fixes key order, omitted keys and error wording
 * together. The default for env_files is process-wide, so its cases run in forked children and
 * leave the other tests with the built-in value.
 */
#include "config/project_settings.h"

#include <gtest/gtest.h>

#include "common/json_read.h"
#include "common/json_write.h"
#include "config/fork_child.h"
#include "config/velmora.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::write_file;

// Values are hidden in error texts, so the messages expected below name the kind of value found
// and not its content.
common::Result<config::ProjectSettings> read(std::string_view text) {
  return common::decode_text<config::ProjectSettings>(text, common::Naming::kHideValues);
}

// This can check order because common::Json iterates over keys in the order they were added, not
// sorted.
std::string keys_of(const common::Json& j) {
  std::string out;
  for (auto it = j.begin(); it != j.end(); ++it) out += (out.empty() ? "" : ",") + it.key();
  return out;
}

TEST(ProjectSettings, DefaultRecordHasThirteenKeysInOrder) {
  // Optional settings without a value, such as vault_base_path or report_ttl_secs, are left out,
  // which is why thirteen keys appear here and more in the full record further down.
  const config::ProjectSettings d;
  const auto j = to_json(d);
  EXPECT_EQ(keys_of(j),
            "pre_script,pre_script_enabled,pre_script_when,pre_script_clear_cache,env_pattern,"
            "env_files,vault_enabled,audit_secret_reads,retention_days,retention_mode,"
            "report_type,package_manager,runtime");
  EXPECT_EQ(common::compact(j), R"({"pre_script":"npx bddgen","pre_script_enabled":false,"pre_script_when":"run",)"
                                R"("pre_script_clear_cache":false,"env_pattern":".env_","env_files":"enabled",)"
                                R"("vault_enabled":false,"audit_secret_reads":false,"retention_days":30,)"
                                R"("retention_mode":"archive","report_type":"playwright","package_manager":"npm",)"
                                R"("runtime":"node"})");
}

TEST(ProjectSettings, AbsentKeysDifferFromTheFreshRecord) {
  auto s = read("{}");
  ASSERT_TRUE(s.ok());
  // A fresh record starts with "npx bddgen", but reading an object without the key gives an empty
  // script, so an existing file does not gain a command it never named.
  EXPECT_EQ(s->pre_script, "");
  EXPECT_EQ(s->env_files, "enabled");
  EXPECT_EQ(s->retention_days, 30u);
  EXPECT_EQ(s->runtime.text(), "node");
}

TEST(ProjectSettings, EnvFilesDefaultIsSetOnceAndMatchedExactly) {
  // ENV_FILES_DEFAULT is process-wide and set once: each case runs in a process of its own.
  EXPECT_EQ(test_support::run_in_child([] {
              config::set_env_files_default("disabled");
              config::set_env_files_default("enabled");  // ignored
              // The first accepted value stays for the life of the process, so the second call
              // changes nothing.
              if (config::ProjectSettings().env_files != "disabled") return 2;
              auto fromEmpty = read("{}");
              // Reading {} as settings uses the fixed "enabled" and not the process default. A
              // document with no settings at all gets a fresh record instead, so there both the
              // process default and "npx bddgen" appear.
              if (!fromEmpty.ok() || fromEmpty->env_files != "enabled") return 3;
              auto doc = common::decode_text<config::Velmora>("{}", common::Naming::kHideValues);
              if (!doc.ok() || doc->project_settings.env_files != "disabled") return 4;
              if (doc->project_settings.pre_script != "npx bddgen") return 5;
              return 0;
            }),
            0);
  // Case and spaces count: a near miss is ignored and the built-in "enabled" remains.
  for (const char* near_miss : {"Disabled", " disabled"}) {
    EXPECT_EQ(test_support::run_in_child([&] {
                config::set_env_files_default(near_miss);
                return config::ProjectSettings().env_files == "enabled" ? 0 : 2;
              }),
              0)
        << near_miss;
  }
}

TEST(ProjectSettings, ReadRules) {
  // The value 4294967296 is 2^32, one more than an unsigned 32-bit field can hold. A null is
  // refused for settings that have a plain default, such as retention_days, yet accepted for the
  // optional report_ttl_secs below. A repeated key is an error and does not let the last one win.
  const char* refused[] = {
      R"({"retention_days": -1})",
      R"({"retention_days": 1.5})",
      R"({"retention_days": "30"})",
      R"({"retention_days": null})",
      R"({"pre_script": null})",
      R"({"vault_enabled": "true"})",
      R"({"report_ttl_secs": 4294967296})",
      R"({"requirement_prefixes": ["REQ", 1]})",
      R"({"dashboard_layout": [{"visible": false}]})",
      R"({"runtime": "node", "runtime": "python"})",
  };
  for (const char* text : refused) EXPECT_FALSE(read(text).ok()) << text;
  EXPECT_EQ(read(R"({"dashboard_layout": [{"visible": false}]})").error().to_string(),
            "missing field `id` at /dashboard_layout/0");
  EXPECT_EQ(read(R"({"runtime": "node", "runtime": "python"})").error().to_string(), "duplicate field `runtime`");

  // This mixes values that are kept with values that are dropped. The null time limit, the empty
  // vault path and the unknown key are missing from the output, while the 0 for
  // archive_retention_days is a real value and stays. The first dashboard entry gets visible as
  // true, and the unsupported runtime "ruby" is preserved.
  auto s = read(R"({"report_ttl_secs": null, "runtime": "ruby", "package_manager": "pnpm",
      "dashboard_layout": [{"id": "flaky"}, {"id": "steps", "visible": false}],
      "vault_base_path": "", "archive_retention_days": 0, "unknown": [1]})");
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_FALSE(s->report_ttl_secs.has_value());
  EXPECT_EQ(common::compact(to_json(*s)),
            R"({"pre_script":"","pre_script_enabled":false,"pre_script_when":"run",)"
            R"("pre_script_clear_cache":false,"env_pattern":".env_","env_files":"enabled",)"
            R"("vault_enabled":false,"audit_secret_reads":false,"retention_days":30,)"
            R"("retention_mode":"archive","archive_retention_days":0,)"
            R"("dashboard_layout":[{"id":"flaky","visible":true},{"id":"steps","visible":false}],)"
            R"("report_type":"playwright","package_manager":"pnpm","runtime":"ruby"})");
}

TEST(ProjectSettings, EveryKeyIsWrittenInItsPlaceAndReadsBackTheSame) {
  // Here the optional settings are filled in as well, and the text is already in the writer's
  // order, so comparing it with the output checks both position and value. A new setting needs a
  // place in this text too.
  const std::string full = R"({"pre_script":"make","pre_script_enabled":true,"pre_script_when":"pull",)"
                           R"("pre_script_clear_cache":true,"env_pattern":".env.","env_files":"disabled",)"
                           R"("vault_enabled":true,"vault_base_path":"kv/app","vault_cache_ttl_secs":0,)"
                           R"("audit_secret_reads":true,"retention_days":7,"retention_mode":"delete",)"
                           R"("archive_retention_days":90,"dashboard_layout":[{"id":"a","visible":false}],)"
                           R"("testcase_id_prefix":"TC-","requirement_prefixes":["REQ","US"],"report_type":"allure",)"
                           R"("package_manager":"bun","report_ttl_secs":3600,"runtime":"python"})";
  auto s = read(full);
  ASSERT_TRUE(s.ok()) << s.error().to_string();
  EXPECT_EQ(common::compact(to_json(*s)), full);
}

TEST(ProjectSettings, ErrorTexts) {
  // The path after "at" uses slashes and counts array entries from 0, so the first layout entry is
  // /dashboard_layout/0. An error in the record itself has no path.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"pre_script": null})", "invalid type: null, expected a string at /pre_script"},
      {R"({"retention_days": -1})", "invalid value: integer, expected u32 at /retention_days"},
      {R"({"report_ttl_secs": "1"})", "invalid type: string, expected u32 at /report_ttl_secs"},
      {R"({"dashboard_layout": [{"id": "a", "visible": 1}]})",
       "invalid type: integer, expected a boolean at /dashboard_layout/0/visible"},
      {R"({"dashboard_layout": {}})", "invalid type: map, expected a sequence at /dashboard_layout"},
      {R"({"dashboard_layout": [{"id": "a", "id": "b"}]})", "duplicate field `id` at /dashboard_layout/0"},
      {R"("x")", "invalid type: string, expected struct ProjectSettings"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
}

TEST(ProjectSettings, RequirementPrefixesAreCleaned) {
  // Entries are trimmed, lose one leading "@", and are dropped if empty or already seen. " @REQ "
  // gives REQ, so the plain REQ is a duplicate; "@" becomes empty; "@@REQ" keeps its second sign;
  // and "req" stays because case counts.
  const std::vector<std::string> in = {" @REQ ", "REQ", "", "@", "@@REQ", "req"};
  EXPECT_EQ(config::normalize_requirement_prefixes(in), (std::vector<std::string>{"REQ", "@REQ", "req"}));
  EXPECT_EQ(in.size(), 6u);
  // The outer spaces are a no-break space and an ideographic space, so trimming covers more than
  // ASCII. The space after the "@" goes as well, which takes a second trim once the sign is
  // removed.
  EXPECT_EQ(config::normalize_requirement_prefixes({"\xC2\xA0@ TC- \xE3\x80\x80"}), std::vector<std::string>{"TC-"});
}

TEST(ProjectSettings, PackageManagerFromLockFiles) {
  // Lock files of two managers give no answer instead of a guess. An npm-shrinkwrap.json does not
  // compete with a bun lock, though on its own it means npm.
  const std::pair<std::vector<std::string>, std::optional<std::string>> cases[] = {
      {{"bun.lockb"}, "bun"},
      {{"bun.lock", "package-lock.json"}, std::nullopt},
      {{"bun.lock", "npm-shrinkwrap.json"}, "bun"},
      {{"npm-shrinkwrap.json"}, "npm"},
      {{"package-lock.json"}, "npm"},
      {{}, std::nullopt},
  };
  for (const auto& [files, expected] : cases) {
    TempDir dir;
    for (const auto& f : files) write_file(dir / f, "{}");
    EXPECT_EQ(config::detect_package_manager(dir.path()), expected) << files.size();
  }
  // A folder that does not exist is treated like one without lock files.
  EXPECT_EQ(config::detect_package_manager("/nonexistent/folder"), std::nullopt);
}

TEST(ProjectSettings, OnlyTheExactRuntimeNamesCountAndAnyWordIsWrittenBackUnchanged) {
  const std::pair<const char*, config::Runtime> cases[] = {
      {"node", config::Runtime::kNode},     {"python", config::Runtime::kPython}, {"Python", config::Runtime::kOther},
      {"python ", config::Runtime::kOther}, {"", config::Runtime::kOther},        {"ruby", config::Runtime::kOther},
  };
  for (const auto& [word, value] : cases) {
    // For "node" this is {"runtime":"node"}. Cutting the opening brace leaves the tail that the
    // written record must end with, after a comma, which works because runtime is the last key
    // written.
    const std::string text = common::compact(common::Json{{"runtime", word}});
    auto s = read(text);
    ASSERT_TRUE(s.ok()) << text;
    // Unknown words compare equal to kOther, while the original word is kept beside that value for
    // writing back.
    EXPECT_EQ(s->runtime, value) << text;
    const std::string back = common::compact(to_json(*s));
    EXPECT_TRUE(back.ends_with("," + text.substr(1))) << back;
  }
  // Unknown words are accepted, but the value still has to be a string.
  auto wrong = read(R"({"runtime": 5})");
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().to_string(), "invalid type: integer, expected a string at /runtime");
}

TEST(ProjectSettings, SupportedRuntimes) {
  EXPECT_TRUE(config::is_supported_runtime("node"));
  EXPECT_TRUE(config::is_supported_runtime("python"));
  // Reading tolerates other names, so this separate test decides what is supported; it neither
  // trims nor ignores case.
  for (const char* r : {"Node", "python3", "", " node"}) EXPECT_FALSE(config::is_supported_runtime(r));
}

}  // namespace
