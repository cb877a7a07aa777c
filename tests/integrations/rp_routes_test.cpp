// The ReportPortal administration routes against the built executable: refusals, the
// checks of a save, the token rules and masks, the connection test and the status.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "integrations/fake_service.h"
#include "net/http_test_support.h"
#include "support/accounts.h"
#include "support/instance.h"

namespace {

using common::Json;
using test_support::answers;
using test_support::HttpAnswer;

const std::string kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

// The tests talk to a running server process over HTTP, but read and edit the saved document
// directly through stored() and config::settings(). That lets them check what was really written,
// not just what the answer claims.
class RpRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    config::RunnerConfig cfg;
    // The project lives in the instance directory itself, which is why the load and save calls
    // below pass the same path twice.
    cfg.projects = {{.name = "shop", .path = inst_.path().string(), .port = 1}};
    // Both accounts belong to the project, so a 403 for "vic" comes from the viewer role and not
    // from missing project access.
    cfg.users = {test_support::account("ada", "admin", std::vector<std::string>{"shop"}),
                 test_support::account("vic", "viewer", std::vector<std::string>{"shop"})};
    inst_.save(cfg);
    // The server starts after the configuration is saved, so the accounts and the project are
    // there from its start.
    server_ = std::make_unique<test_support::ServerProcess>(inst_.path(), inst_.serve_args());
  }
  // An empty user sends no cookie, which makes the request anonymous. An empty body leaves out
  // both the data and its content type, so a plain GET stays one.
  HttpAnswer call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& user = "ada") const {
    std::vector<std::string> args = {"-X", method};
    if (!user.empty()) args.insert(args.end(), {"-H", inst_.cookie(user)});
    if (!body.empty()) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", body});
    args.push_back(server_->url(path));
    return test_support::curl(args);
  }
  // A document without a ReportPortal section gives a null value, which is how a test sees that
  // nothing was saved.
  Json stored() const {
    return config::settings().load_velmora_in(inst_.path(), inst_.path()).reportportal.value_or(Json());
  }
  // The extra text goes in right before the closing brace, so it must be empty or begin with a
  // comma, as in ,"token":"kept".
  std::string form(const std::string& endpoint, const std::string& extra) const {
    return R"({"enabled":true,"endpoint":")" + endpoint + R"(","project":"shop")" + extra + "}";
  }

  test_support::FakeService fake_;
  test_support::Instance inst_;
  // Declared last and so destroyed first, before the instance directory and the fake service that
  // the process uses.
  std::unique_ptr<test_support::ServerProcess> server_;
};

TEST_F(RpRoutes, RefusalsAndChecks) {
  // An empty answer means that only the status is checked. The first case has no login and a
  // wrongly typed "enabled", and expects 422 rather than 401: the shape of the body is checked
  // before the login.
  struct Case {
    std::string method, path, body, user;
    int status;
    std::string answer;
  } cases[] = {
      {"PUT", "/api/admin/reportportal/config", R"({"enabled":"true"})", "", 422, ""},
      {"GET", "/api/admin/reportportal/config", "", "", 401, R"({"error":"Unauthorized"})"},
      {"GET", "/api/admin/reportportal/status", "", "vic", 403, R"({"error":"Forbidden"})"},
      {"POST", "/api/admin/reportportal/test", "{}", "vic", 403, R"({"error":"Forbidden"})"},
      {"GET", "/api/admin/reportportal/config", "", "ada", 200, "null"},
      {"PUT", "/api/admin/reportportal/config", R"({"enabled":true,"endpoint":" // "})", "ada", 200,
       R"({"message":"Endpoint is required.","success":false})"},
      {"PUT", "/api/admin/reportportal/config", R"({"enabled":true,"endpoint":"https://"})", "ada", 200,
       R"({"message":"Endpoint must start with http:// or https://.","success":false})"},
      {"PUT", "/api/admin/reportportal/config", R"({"enabled":true,"endpoint":"HTTPS://rp"})", "ada", 200,
       R"({"message":"Project is required.","success":false})"},
      {"PUT", "/api/admin/reportportal/config", form("https://rp", R"(,"token":")" + kMask + R"(")"), "ada", 200,
       R"({"message":"An API token is required.","success":false})"},
      {"POST", "/api/admin/reportportal/test", R"({"enabled":true})", "ada", 200,
       R"({"message":"Endpoint is required.","ok":false})"},
      {"POST", "/api/admin/reportportal/test", R"({"endpoint":"x"})", "ada", 200,
       R"({"message":"Endpoint and project are required.","ok":false})"},
  };
  for (const auto& c : cases) {
    const auto a = call(c.method, c.path, c.body, c.user);
    // A refused setting is still a 200 answer, with "success" or "ok" set to false. Error statuses
    // stand for bad body types, a missing login and a missing role.
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.path << " " << c.body;
    }
  }
  // None of the refused saves above may have written a section.
  EXPECT_TRUE(stored().is_null());
  // An empty object is a valid save, because the required fields are demanded only of an enabled
  // section. With no token stored, the answer shows an empty string and not the mask.
  EXPECT_EQ(
      call("PUT", "/api/admin/reportportal/config", "{}").body,
      R"({"message":"ReportPortal settings saved.","reportportal":{"enabled":false,"endpoint":"","project":"","token":""},"success":true})");
  EXPECT_EQ(call("GET", "/api/admin/reportportal/config").body,
            R"({"enabled":false,"endpoint":"","project":"","token":""})");
}

TEST_F(RpRoutes, SaveKeepsTheTokenForTheSameEndpointAndMasksIt) {
  // Endpoint, launch name and status names come back trimmed, and the statuses left out of the map
  // are filled with defaults. "JUnit" is not a known mode because of its case, so the answer has
  // no "mode" at all.
  const auto saved =
      call("PUT", "/api/admin/reportportal/config",
           form(" https://rp.example/// ",
                R"(,"token":" tok ","mode":"JUnit","launchName":" L ","statusMap":{"failed":"  failed "})"));
  EXPECT_EQ(
      saved.body,
      R"({"message":"ReportPortal settings saved.","reportportal":{"enabled":true,"endpoint":"https://rp.example",)"
      R"("launchName":"L","project":"shop","statusMap":{"failed":"failed","flaky":"PASSED","passed":"PASSED",)"
      R"("skipped":"SKIPPED"},"token":")" +
          kMask + R"("},"success":true})");
  // The document holds the token in encrypted form, while the answer above showed the mask.
  const std::string token = stored()["token"];
  EXPECT_TRUE(token.starts_with("$enc$"));
  // A null token with the same endpoint keeps the stored one, down to the same encrypted text. The
  // other fields are replaced and not merged, so the status map left out here is gone afterwards.
  call("PUT", "/api/admin/reportportal/config", form("https://rp.example", R"(,"token":null,"mode":"junit")"));
  EXPECT_EQ(stored()["token"], token);
  EXPECT_EQ(stored()["mode"], "junit");
  EXPECT_FALSE(stored().contains("statusMap"));
  // A plain-http endpoint elsewhere is saved with a warning, and the old token stays behind.
  const auto moved = call("PUT", "/api/admin/reportportal/config", R"({"endpoint":"http://rp.other"})");
  EXPECT_NE(moved.body.find(R"("warning":"The endpoint uses http:// to a host other than this machine)"),
            std::string::npos);
  // The token belongs to its endpoint: when the endpoint changes and no new token comes along, the
  // old one is dropped and not carried to the new host.
  EXPECT_EQ(stored()["token"], "");
}

TEST_F(RpRoutes, ConnectionTestUsesTheStoredTokenAndStatusShowsTheLastPush) {
  // The answers are used in order: the first connection test is accepted, the second gets the 401.
  fake_.set_script({{"GET /api/v1/shop/launch", answers({{200, "{}"}, {401, "bad"}})}});
  call("PUT", "/api/admin/reportportal/config", form(fake_.base(), R"(,"token":"kept")"));
  const Json before = stored();
  // The extra slash is removed before the endpoints are compared, so this still counts as the
  // stored endpoint and the mask stands for the stored token "kept".
  EXPECT_EQ(
      call("POST", "/api/admin/reportportal/test", form(fake_.base() + "/", R"(,"token":")" + kMask + R"(")")).body,
      R"({"message":"ReportPortal reachable, credentials accepted.","ok":true})");
  // A typed token takes the place of the stored one for this call and is trimmed first, hence
  // "Bearer typed" below.
  EXPECT_EQ(call("POST", "/api/admin/reportportal/test", form(fake_.base(), R"(,"token":" typed ")")).body,
            R"({"message":"ReportPortal 401: bad","ok":false})");
  ASSERT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(fake_.requests()[0]["headers"]["authorization"], "Bearer kept");
  EXPECT_EQ(fake_.requests()[1]["headers"]["authorization"], "Bearer typed");
  // Testing a connection must not save anything, not even a token that was typed in.
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(call("GET", "/api/admin/reportportal/status").body, "null");
  // The record is written straight into the document, standing in for a finished push. The running
  // server has to pick it up from there.
  auto doc = config::settings().load_velmora_in(inst_.path(), inst_.path());
  (*doc.reportportal)["last_push"] = Json::parse(R"({"at":"2026-01-01T00:00:00+00:00","ok":true,"pushed":2})");
  ASSERT_TRUE(config::settings().save_velmora_in(inst_.path(), inst_.path(), doc).ok());
  // The form carries no record, so the save itself has to keep the existing one. Otherwise each
  // change of the settings would wipe the status.
  call("PUT", "/api/admin/reportportal/config", form(fake_.base(), ""));
  EXPECT_EQ(call("GET", "/api/admin/reportportal/status").body,
            R"({"at":"2026-01-01T00:00:00+00:00","ok":true,"pushed":2})");
}

}  // namespace
