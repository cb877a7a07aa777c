// The project settings form: how each key of the body is read, and on a real dashboard the
// whole replacement that leaves the rest of the settings document as it was.
#include <gtest/gtest.h>

#include <string>

#include "admin/admin_server.h"
#include "admin/project_settings_form.h"
#include "common/json_write.h"
#include "config/settings.h"

namespace {

using test_support::account;
using test_support::AdminServer;

// Checks how a form body becomes project settings, first through the reader alone and then over
// HTTP. The first test parses JSON text, reads it and compares the compact serialised result, so
// it needs no server. The second starts one server on a prepared document and mixes saves with
// reads, so its later expectations depend on the saves before them. Two snapshots, the raw text of
// the settings file and the document without its project settings, show what a request must leave
// alone.
config::ProjectSettings read(const std::string& body) {
  return admin::read_project_settings({common::Json::parse(body)});
}

// A value of the wrong kind gives the key's default, while a number out of range is clamped. With
// report_ttl_secs, 10 becomes 60 but the text "120" becomes the default 300.
TEST(ProjectSettingsForm, EachKeyFallsBackByItsReading) {
  // Optional keys without a value are left out, so vault_base_path or requirement_prefixes do not
  // appear here. The whole text is compared, which fixes the key order too.
  const std::string defaults =
      R"({"pre_script":"","pre_script_enabled":false,"pre_script_when":"run","pre_script_clear_cache":false,)"
      R"("env_pattern":".env_","env_files":"enabled","vault_enabled":false,"audit_secret_reads":false,)"
      R"("retention_days":30,"retention_mode":"archive","report_type":"playwright","package_manager":"npm",)"
      R"("report_ttl_secs":300,"runtime":"node"})";
  EXPECT_EQ(common::compact(to_json(read("{}"))), defaults);

  struct Case {
    std::string body;
    std::string field;  // the member written, as compact JSON with its key
  };
  // Numbers lose their fraction and are clamped: 7.9 gives 7, -3 gives 0, 1e12 gives the 32-bit
  // maximum. Words must match exactly, so "PULL" and " pull" both become run. Flags differ: for
  // pre_script_enabled the text "false" counts as true and 0 as false, but a tile's visible stays
  // true for 0. Tiles without a text id are dropped. " @REQ- " is reduced to REQ-, which then goes
  // as a duplicate, as do 5 and the empty text.
  const Case cases[] = {
      {R"({"retention_days":"7"})", R"("retention_days":30)"},
      {R"({"retention_days":7.9})", R"("retention_days":7)"},
      {R"({"retention_days":-3})", R"("retention_days":0)"},
      {R"({"retention_days":1e12})", R"("retention_days":4294967295)"},
      {R"({"report_ttl_secs":10})", R"("report_ttl_secs":60)"},
      {R"({"report_ttl_secs":99999})", R"("report_ttl_secs":3600)"},
      {R"({"report_ttl_secs":"120"})", R"("report_ttl_secs":300)"},
      {R"({"vault_cache_ttl_secs":0})", R"("vault_cache_ttl_secs":0)"},
      {R"({"archive_retention_days":5})", R"("archive_retention_days":5)"},
      {R"({"pre_script_when":"PULL"})", R"("pre_script_when":"run")"},
      {R"({"pre_script_when":" pull"})", R"("pre_script_when":"run")"},
      {R"({"retention_mode":"Delete"})", R"("retention_mode":"archive")"},
      {R"({"package_manager":"bun"})", R"("package_manager":"bun")"},
      {R"({"env_pattern":"   "})", R"("env_pattern":"   ")"},
      {R"({"env_files":"disabled"})", R"("env_files":"disabled")"},
      {R"({"vault_base_path":"  kv/team "})", R"("vault_base_path":"kv/team")"},
      {R"({"pre_script_enabled":"false"})", R"("pre_script_enabled":true)"},
      {R"({"pre_script_enabled":0})", R"("pre_script_enabled":false)"},
      {R"({"dashboard_layout":[{"id":"a","visible":false},{"id":"b","visible":0},{"id":3},"c"]})",
       R"("dashboard_layout":[{"id":"a","visible":false},{"id":"b","visible":true}])"},
      {R"({"requirement_prefixes":["REQ-"," @REQ- ",5,"","JIRA"]})", R"("requirement_prefixes":["REQ-","JIRA"])"},
      {R"({"runtime":"python"})", R"("runtime":"node")"},
  };
  for (const Case& c : cases) {
    const std::string written = common::compact(to_json(read(c.body)));
    // The opening quote in the searched text keeps "retention_days" from matching inside
    // "archive_retention_days".
    EXPECT_NE(written.find(c.field), std::string::npos) << c.body << " gave " << written;
  }
  // Zero archive days count as not set, whereas a zero vault_cache_ttl_secs is kept. A missing key
  // cannot be searched for, so the whole text is compared.
  EXPECT_EQ(common::compact(to_json(read(R"({"archive_retention_days":0})"))), defaults);
}

TEST(ProjectSettingsForm, ASaveReplacesTheOptionsAndKeepsTheRestOfTheDocument) {
  AdminServer server(
      {account("sam", "superAdmin"), account("ada", "admin", std::vector<std::string>{"shop"})},
      [](test_support::Instance& inst) {
        config::Velmora doc;
        // Not the default on purpose: the form below sends node, and a lost python would otherwise
        // go unnoticed.
        doc.project_settings.runtime = common::Word<config::Runtime>("python");
        doc.project_settings.requirement_prefixes = {" @REQ-", "REQ-"};
        doc.project_settings.report_ttl_secs = 120;
        // Workflow, schedule, git and xray are filled so that a save which dropped them would
        // change the text compared below.
        config::Workflow w;
        w.id = "1";
        w.name = "smoke";
        doc.workflows = {w};
        doc.schedules = {{"s1", "1", std::nullopt, "08:00", "daily", true, std::nullopt}};
        doc.git = common::Json::parse(
            R"({"enabled":false,"remote":"https://git.test/repo.git","branch":"main","auth":{"method":"https"}})");
        doc.xray = common::Json::parse(R"({"enabled":false,"auth":{"deployment":"cloud"}})");
        // ASSERT_TRUE returns from this lambda only, not from the test.
        ASSERT_TRUE(config::settings().save_velmora_in(inst.path(), inst.path(), doc).ok());
      });
  ASSERT_NE(server.port(), 0) << server.startup();
  // The document is taken by value, so resetting its project settings touches only the copy. Equal
  // texts then mean that all other serialised parts are equal.
  const auto rest_of = [](config::Velmora doc) {
    doc.project_settings = {};
    return common::compact(to_json(doc));
  };
  const std::string before = rest_of(server.velmora());
  const std::string file = config::velmora_path_in(server.instance().path(), server.instance().path()).string();
  // The raw text is kept because comparing parsed documents would not reveal a rewrite with the
  // same content.
  const std::string stored_text = test_support::read_file(file);

  // Reading normalises the prefixes without rewriting the file.
  const auto shown = server.call("GET", "/api/admin/project-settings", "ada");
  EXPECT_EQ(shown.status, 200);
  EXPECT_NE(shown.body.find(R"("requirement_prefixes":["REQ-"])"), std::string::npos) << shown.body;
  EXPECT_EQ(test_support::read_file(file), stored_text);

  // Saving back what was shown stores it; the rest of the document stays as it was.
  EXPECT_EQ(server.call("POST", "/api/admin/project-settings", "ada", shown.body).body,
            R"({"success":true,"message":"Project settings saved."})");
  // The shown body is itself a valid form, and reading after saving it gives the same text again.
  EXPECT_EQ(server.call("GET", "/api/admin/project-settings", "ada").body, shown.body);
  EXPECT_EQ(rest_of(server.velmora()), before);

  // The keys stand in the order the server writes them and the optional ones are all given, so the
  // answer can be compared with this text directly.
  const std::string form =
      R"({"pre_script":"npx bddgen","pre_script_enabled":false,"pre_script_when":"pull","pre_script_clear_cache":true,)"
      R"("env_pattern":".env.","env_files":"disabled","vault_enabled":true,"vault_base_path":"kv/shop",)"
      R"("vault_cache_ttl_secs":45,"audit_secret_reads":true,"retention_days":14,"retention_mode":"delete",)"
      R"("archive_retention_days":90,"dashboard_layout":[{"id":"runs","visible":false}],"testcase_id_prefix":"TC-",)"
      R"("requirement_prefixes":["REQ-"],"report_type":"allure","package_manager":"bun","report_ttl_secs":600,"runtime":"node"})";
  EXPECT_EQ(server.call("POST", "/api/admin/project-settings", "sam", form).body,
            R"({"success":true,"message":"Project settings saved."})");
  std::string expected = form;
  // 16 is the length of "runtime":"node". The stored python outlives the save, so the runtime is
  // the one key where answer and form differ.
  expected.replace(expected.find(R"("runtime":"node")"), 16, R"("runtime":"python")");
  EXPECT_EQ(server.call("GET", "/api/admin/project-settings", "sam").body, expected);
  EXPECT_EQ(rest_of(server.velmora()), before);

  // A prefix that could lead out of the env folder is refused, and so is a pre-run script
  // of the wrong form; neither changes anything.
  const std::string refusal =
      R"({"success":false,"message":"The env-file prefix may not contain \"/\", \"\\\" or NUL, nor be \".\" or \"..\"."})";
  for (const std::string pattern : {"../", "a/b", R"(a\\b)", "a\\u0000b", ".", ".."}) {
    const auto r = server.call("POST", "/api/admin/project-settings", "sam", R"({"env_pattern":")" + pattern + "\"}");
    EXPECT_EQ(r.status, 400) << pattern;
    EXPECT_EQ(r.body, refusal) << pattern;
  }
  const auto script = server.call("POST", "/api/admin/project-settings", "sam",
                                  R"({"pre_script_enabled":true,"pre_script":"echo hi; rm -rf /"})");
  EXPECT_EQ(script.status, 400);
  // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
  // wording of the message open.
  EXPECT_EQ(script.body.rfind(R"({"success":false,"message":")", 0), 0u) << script.body;
  EXPECT_EQ(server.call("GET", "/api/admin/project-settings", "sam").body, expected);

  // Body refusals come before the session.
  const auto not_json =
      test_support::curl({"-X", "POST", "--data", "x",
                          "http://127.0.0.1:" + std::to_string(server.port()) + "/api/admin/project-settings"});
  // curl sends --data as a form content type, and no cookie goes with it. A 415 instead of a
  // session error shows which check runs first.
  EXPECT_EQ(not_json.status, 415);
  EXPECT_EQ(not_json.body, R"({"error":"Expected a JSON request body."})");
  EXPECT_EQ(server.call("POST", "/api/admin/project-settings", std::nullopt, "[]").body,
            R"({"error":"The request body must be a JSON object."})");

  EXPECT_EQ(server.call("GET", "/api/admin/projects-list", "sam").body, R"(["shop"])");
}

}  // namespace
