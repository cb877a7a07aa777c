// The Xray administration routes against the built executable: refusals, the save's
// checks and secret rules, masks, the connection test and the push of a stored run, with
// a fake Xray Server peer behind real curl.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "config/xray_config.h"
#include "integrations/fake_service.h"
#include "net/http_test_support.h"
#include "storage/storage.h"
#include "support/accounts.h"
#include "support/instance.h"
#include "support/temp_dir.h"

namespace {

using common::Json;
using test_support::answers;
using test_support::HttpAnswer;

constexpr const char* kRun = "2026-03-01_09-00-00";
const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

class XrayRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    config::RunnerConfig cfg;
    cfg.projects = {{.name = "shop", .path = inst_.path().string(), .port = 1}};
    cfg.users = {test_support::account("ada", "admin", std::vector<std::string>{"shop"}),
                 test_support::account("sam", "superAdmin"),
                 test_support::account("eve", "executor", std::vector<std::string>{"shop"}),
                 test_support::account("oli", "admin", std::vector<std::string>{"other"})};
    inst_.save(cfg);
    auto storage = storage::create_storage(inst_.report_dir(), false);
    ASSERT_TRUE(storage.ok());
    report::SavedRun run;
    run.id = kRun;
    run.timestamp = "2026-03-01T09:00:00Z";
    report::Spec spec{"pays", false, {{"", "chromium", "unexpected", {}}}, {}};
    run.report.suites.push_back({"pay.spec.ts", "pay.spec.ts", {spec}, std::nullopt});
    ASSERT_TRUE((*storage)->persist_run(run, std::nullopt).ok());
    server_ = std::make_unique<test_support::ServerProcess>(inst_.path(), inst_.serve_args());
  }
  HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& user = "ada") const {
    std::vector<std::string> args = {"-X", method};
    if (!user.empty()) args.insert(args.end(), {"-H", inst_.cookie(user)});
    // A body marked "text:" goes as plain text.
    const bool text = body.starts_with("text:");
    const std::string type = text ? "Content-Type: text/plain" : "Content-Type: application/json";
    if (!body.empty()) args.insert(args.end(), {"-H", type, "-d", text ? body.substr(5) : body});
    args.push_back(server_->url(path));
    return test_support::curl(args);
  }
  Json stored() const { return config::settings().load_velmora_in(inst_.path(), inst_.path()).xray.value_or(Json()); }
  std::string server_form(const std::string& url, const std::string& token) const {
    return R"({"enabled":true,"projectKey":"SHOP","auth":{"deployment":"server","baseUrl":")" + url + R"(","token":")" +
           token + R"("}})";
  }

  test_support::FakeService fake_;
  test_support::Instance inst_;
  std::unique_ptr<test_support::ServerProcess> server_;
};

TEST_F(XrayRoutes, RefuseWhoIsNotAnAdminOfTheProjectAndBadBodies) {
  const std::string form = server_form(fake_.base(), "t");
  struct Case {
    std::string method, path, body, user;
    int status;
    std::string answer;
  } cases[] = {
      {"PUT", "/api/admin/xray/config", "text:a=b", "", 415, R"({"error":"Expected a JSON request body."})"},
      {"PUT", "/api/admin/xray/config", "[1]", "ada", 400, R"({"error":"The request body must be a JSON object."})"},
      {"PUT", "/api/admin/xray/config", R"({"projectKey":"S"})", "ada", 422, ""},
      {"POST", "/api/admin/xray/test", R"({"enabled":"true","auth":{"deployment":"cloud"}})", "ada", 422, ""},
      {"PUT", "/api/admin/xray/config", form, "", 401, R"({"error":"Unauthorized"})"},
      {"GET", "/api/admin/xray/config", "", "oli", 403, R"({"error":"No access to this project."})"},
      {"GET", "/api/admin/xray/status", "", "eve", 403, R"({"error":"Forbidden"})"},
      {"POST", "/api/admin/xray/test", form, "eve", 403, R"({"error":"Forbidden"})"},
      {"POST", std::string("/api/admin/xray/push/") + kRun, "", "eve", 403, R"({"error":"Forbidden"})"},
      {"GET", "/api/admin/xray/config", "", "sam", 200, "null"},
      {"GET", "/api/admin/xray/status", "", "ada", 200, "null"},
      {"POST", std::string("/api/admin/xray/push/") + kRun, "", "ada", 400,
       R"({"message":"Configure and enable Xray first.","ok":false})"},
  };
  for (const auto& c : cases) {
    const auto a = call(c.method, c.path, c.body, c.user);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body << " " << c.user;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.path;
    }
  }
  EXPECT_TRUE(stored().is_null());
}

TEST_F(XrayRoutes, SaveChecksTrimsAndMasks) {
  struct Case {
    std::string body, answer;
  } refused[] = {
      {R"({"projectKey":"  ","auth":{"deployment":"cloud"}})", "Project key is required."},
      {R"({"projectKey":"S","auth":{"deployment":"cloud","clientId":"  "}})", "Cloud deployment requires a client ID."},
      {R"({"projectKey":"S","auth":{"deployment":"server","baseUrl":"HTTPS://jira"}})",
       "Server deployment requires an http(s):// base URL."},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(call("PUT", "/api/admin/xray/config", c.body).body,
              R"({"message":")" + c.answer + R"(","success":false})");
  }
  EXPECT_TRUE(stored().is_null());

  const auto saved =
      call("PUT", "/api/admin/xray/config",
           R"({"enabled":true,"projectKey":" SHOP ","defaultTestPlanKey":" ","auth":{"deployment":"cloud",)"
           R"("clientId":" cid ","clientSecret":" s3 "}})");
  EXPECT_EQ(
      saved.body,
      R"({"message":"Xray configuration saved.","success":true,"xray":{"auth":{"clientId":"cid",)"
      R"("clientSecret":")" +
          kMask +
          R"(","deployment":"cloud"},"enabled":true,"evidence":"none",)"
          R"("projectKey":"SHOP","statusMap":{"failed":"FAILED","flaky":"PASSED","passed":"PASSED","skipped":"TODO"}}})");
  const std::string secret = stored()["auth"]["clientSecret"];
  EXPECT_TRUE(secret.starts_with("$enc$")) << secret;
  EXPECT_EQ(call("GET", "/api/admin/xray/config").body,
            R"({"enabled":true,"projectKey":"SHOP","statusMap":{"passed":"PASSED","failed":"FAILED","flaky":"PASSED",)"
            R"("skipped":"TODO"},"evidence":"none","auth":{"deployment":"cloud","clientId":"cid","clientSecret":")" +
                kMask + R"("}})");

  // A new client id with the mask keeps the stored secret; a switch of deployment does not.
  call("PUT", "/api/admin/xray/config",
       R"({"projectKey":"SHOP","evidence":"all","auth":{"deployment":"cloud","clientId":"cid2","clientSecret":")" +
           kMask + R"("}})");
  EXPECT_EQ(stored()["auth"]["clientSecret"], secret);
  EXPECT_EQ(stored()["evidence"], "all");
  call("PUT", "/api/admin/xray/config", server_form(" https://jira.example/ ", ""));
  EXPECT_EQ(stored()["auth"], Json::parse(R"({"deployment":"server","baseUrl":"https://jira.example/","token":""})"));
  EXPECT_EQ(stored()["evidence"], "all");
}

TEST_F(XrayRoutes, TokenIsKeptOnlyForTheSameAddressAndPlainHttpIsWarnedAbout) {
  const auto first = call("PUT", "/api/admin/xray/config", server_form("http://jira.example", "pat"));
  EXPECT_NE(first.body.find(R"("warning":"The base URL uses http:// to a host other than this machine)"),
            std::string::npos)
      << first.body;
  const std::string token = stored()["auth"]["token"];
  const auto loopback = call("PUT", "/api/admin/xray/config", server_form("http://jira.example", ""));
  EXPECT_EQ(stored()["auth"]["token"], token);
  EXPECT_NE(loopback.body.find("warning"), std::string::npos);
  const auto moved = call("PUT", "/api/admin/xray/config", server_form(fake_.base(), kMask));
  EXPECT_EQ(moved.body.find("warning"), std::string::npos) << moved.body;
  EXPECT_EQ(stored()["auth"]["token"], "");
}

TEST_F(XrayRoutes, ConnectionTestUsesTheFormWithTheStoredTokenAndWritesNothing) {
  fake_.set_script({{"GET /rest/api/2/myself", answers({{200, "{}"}, {401, "bad token"}})}});
  call("PUT", "/api/admin/xray/config", server_form(fake_.base(), "stored-pat"));
  const Json before = stored();
  EXPECT_EQ(call("POST", "/api/admin/xray/test", server_form(fake_.base(), "")).body,
            R"({"message":"Authenticated with Jira (Server/DC).","ok":true})");
  EXPECT_EQ(call("POST", "/api/admin/xray/test", server_form(fake_.base() + "/", "typed")).body,
            R"({"message":"Jira responded HTTP 401: bad token","ok":false})");
  const auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer stored-pat");
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer typed");
  EXPECT_EQ(stored(), before);
}

TEST_F(XrayRoutes, PushByHandAnswersTheOutcomeAndRecordsIt) {
  fake_.set_script(
      {{"POST /rest/raven/2.0/import/execution", answers({{500, "boom\n"}, {200, R"({"key":"SHOP-3"})"}})}});
  call("PUT", "/api/admin/xray/config", server_form(fake_.base(), "pat"));
  EXPECT_EQ(call("POST", "/api/admin/xray/push/2020-01-01_00-00-00").body,
            R"({"message":"Run not found.","ok":false})");
  const auto failed = call("POST", std::string("/api/admin/xray/push/") + kRun);
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(failed.body, R"({"execKey":null,"message":"Xray import failed (HTTP 500): boom","ok":false,"pushed":1})");
  const auto status = Json::parse(call("GET", "/api/admin/xray/status").body);
  EXPECT_EQ(status["ok"], false);
  EXPECT_EQ(status["pushed"], 1);
  EXPECT_FALSE(status.contains("execKey"));
  const auto pushed = call("POST", std::string("/api/admin/xray/push/") + kRun);
  EXPECT_EQ(pushed.status, 200);
  EXPECT_EQ(pushed.body, R"({"execKey":"SHOP-3","message":"Pushed 1 test(s) to SHOP-3.","ok":true,"pushed":1})");
  const auto reqs = fake_.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Json::parse(std::string(reqs[1]["body"]))["tests"][0]["status"], "FAIL");
  EXPECT_EQ(stored()["last_push"]["execKey"], "SHOP-3");
}

// A damaged Xray or ReportPortal section fails the read of the whole settings file: it is
// set aside (its backup used when that reads), and no save replaces what was not read.
TEST_F(XrayRoutes, ADamagedSectionIsRecoveredAndNeverOverwritten) {
  const auto p = config::velmora_path_in(inst_.path(), inst_.path());
  const auto set_aside = [&] {
    std::vector<std::string> texts;
    for (const auto& e : std::filesystem::directory_iterator(p.parent_path())) {
      if (e.path().filename().string().find(".corrupt-") != std::string::npos)
        texts.push_back(test_support::read_file(e.path()));
      std::filesystem::remove(e.path());
    }
    return texts;
  };
  const std::string server = R"({"deployment":"server","baseUrl":"https://jira.test","token":"keep-me"})";
  const std::string damaged[] = {
      R"({"xray": {"enabled": "yes", "projectKey": "SHOP", "auth": )" + server + "}}",
      R"({"xray": {"enabled": true, "projectKey": "SHOP", "auth": )" + server +
          R"(}, "reportportal": {"enabled": true, "token": "rp-keep-me", "statusMap": {"passed": "P"}}})",
  };
  for (const auto& text : damaged) {
    set_aside();
    test_support::write_file(p, text);
    const auto xray = call("PUT", "/api/admin/xray/config", server_form("https://jira.test", "new"));
    EXPECT_EQ(xray.status, 503) << xray.body;
    const auto rp = call("PUT", "/api/admin/reportportal/config",
                         R"({"enabled":true,"endpoint":"https://rp.test","project":"p","token":"new"})");
    EXPECT_EQ(rp.status, 503) << rp.body;
    EXPECT_FALSE(std::filesystem::exists(p)) << text;  // nothing written in place of the damaged file
    EXPECT_EQ(set_aside(), std::vector<std::string>{text});
  }
  // With a readable backup, the backup's section is what the routes show.
  test_support::write_file(p, "{}");
  ASSERT_EQ(call("PUT", "/api/admin/xray/config", server_form("https://jira.test", "first")).status, 200);
  ASSERT_EQ(call("PUT", "/api/admin/xray/config", server_form("https://jira.test", "")).status, 200);
  test_support::write_file(p, damaged[0]);
  const auto shown = Json::parse(call("GET", "/api/admin/xray/config").body);
  EXPECT_EQ(shown["enabled"], true) << shown.dump();
  EXPECT_EQ(shown["auth"]["token"], kMask) << shown.dump();
}

}  // namespace
