// The notification settings and test routes over HTTP against the built server: refusals
// in order, masks, the stored (encrypted) secrets, the build texts and the test answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "notify/peers.h"
#include "support/accounts.h"
#include "support/signed_in_server.h"

namespace {

using Json = nlohmann::json;

constexpr const char* kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

class NotifyRoutes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served_.started()) << served_.startup(); }
  test_support::HttpAnswer call(const std::string& who, const std::string& method, const std::string& path,
                                std::optional<std::string> body = std::nullopt) {
    return served_.call(who, method, path, std::move(body));
  }
  std::optional<config::NotificationsConfig> stored() const {
    return config::settings().load_velmora_in(inst_.path(), inst_.path()).notifications;
  }
  std::string form(const std::string& url, const std::string& password, const std::string& host = "mail.local") {
    return R"({"enabled":true,"channels":[{"id":" a ","type":"Slack","label":" Team ","url":")" + url +
           R"("}],"email":{"enabled":true,"host":")" + host + R"(","user":"  ","password":")" + password +
           R"(","from":"me@x","to":[" qa@x ",""]}})";
  }

  test_support::NoProxy no_proxy_;
  test_support::SignedInServer served_{{test_support::account("sam", "superAdmin"),
                                        test_support::account("ada", "admin"), test_support::account("vic", "viewer")}};
  test_support::Instance& inst_ = served_.instance();
};

TEST_F(NotifyRoutes, RefusalsComeInTheirOrder) {
  test_support::expect_answers(
      served_,
      {
          {"", "PUT", "/api/admin/notifications/config", std::nullopt, 415,
           R"({"error":"Expected a JSON request body."})"},
          {"", "PUT", "/api/admin/notifications/config", R"({"enabled":"true"})", 422, ""},
          {"", "POST", "/api/admin/notifications/test", R"({"email":{"port":"25"}})", 422, ""},
          {"", "PUT", "/api/admin/notifications/config", "{}", 401, R"({"error":"Unauthorized"})"},
          {"vic", "GET", "/api/admin/notifications/config", std::nullopt, 403, R"({"error":"Forbidden"})"},
          {"vic", "POST", "/api/admin/notifications/test-channel?channel=a", "{}", 403, R"({"error":"Forbidden"})"},
          {"ada", "GET", "/api/admin/notifications/config", std::nullopt, 200, "null"},
          {"ada", "GET", "/api/admin/notifications/status", std::nullopt, 200, "null"},
      });
}

TEST_F(NotifyRoutes, SavingMasksStoredSecretsAndKeepsThemWhenSentBack) {
  auto saved = call("ada", "PUT", "/api/admin/notifications/config", form("  HTTPS://hooks.example/x ", "s3cret"));
  EXPECT_EQ(saved.body,
            std::string(
                R"({"message":"Notification settings saved.","notifications":{"channels":[{"enabled":true,"id":"a",)") +
                R"("label":"Team","type":"webhook","url":")" + kMask + R"("}],"email":{"enabled":true,"from":"me@x",)" +
                R"("host":"mail.local","password":")" + kMask +
                R"(","port":587,"secure":false,"to":["qa@x"]},"enabled":true},)" + R"("success":true})");
  auto first = stored();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->channels[0].url.starts_with("$enc$"));
  EXPECT_EQ(inst_.decrypt(first->channels[0].url), "HTTPS://hooks.example/x");
  EXPECT_FALSE(first->email->user);

  const auto shown = call("ada", "GET", "/api/admin/notifications/config");
  EXPECT_EQ(shown.body,
            std::string(R"({"enabled":true,"channels":[{"id":"a","type":"webhook","label":"Team","url":")") + kMask +
                R"(","enabled":true}],"email":{"enabled":true,"host":"mail.local","port":587,)" +
                R"("secure":false,"password":")" + kMask + R"(","from":"me@x","to":["qa@x"]}})");
  // The GET answer sent back keeps both secrets.
  EXPECT_EQ(Json::parse(call("ada", "PUT", "/api/admin/notifications/config", shown.body).body)["success"], true);
  auto again = stored();
  EXPECT_EQ(again->channels[0].url, first->channels[0].url);
  EXPECT_EQ(again->email->password, first->email->password);
  // The mask sent to another SMTP server does not carry the password there.
  call("ada", "PUT", "/api/admin/notifications/config", form(kMask, kMask, "other.local"));
  EXPECT_FALSE(stored()->email->password);
  EXPECT_EQ(stored()->channels[0].url, first->channels[0].url);
}

TEST_F(NotifyRoutes, BuildTextsRefuseTheFormAndSaveNothing) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"channels":[{"id":"a","label":" "}]})", "Each channel needs a name."},
      {R"({"channels":[{"id":"","label":"L"}]})", "Each channel needs an id."},
      {R"({"channels":[["a","slack","New"]]})", "Channel \"New\": a URL is required."},
      {R"({"channels":[{"id":"a","label":"L","url":"ftp://x"}],"email":{"enabled":true}})",
       "Channel \"L\": URL must start with http:// or https://."},
      {R"({"email":{"enabled":true,"host":"h"}})", "SMTP 'from' address is required."},
      {R"({"email":{"enabled":true,"host":"h","from":"f","to":[" "]}})", "At least one recipient is required."},
  };
  for (const auto& [body, text] : cases) {
    EXPECT_EQ(call("sam", "PUT", "/api/admin/notifications/config", body).body,
              R"({"message":)" + Json(text).dump() + R"(,"success":false})")
        << body;
    EXPECT_EQ(call("sam", "POST", "/api/admin/notifications/test-channel?channel=a", body).body,
              Json({{"message", text}, {"ok", false}}).dump())
        << body;
  }
  EXPECT_FALSE(stored());
}

TEST_F(NotifyRoutes, TestsSendTheSampleWithoutSaving) {
  auto hook = test_support::hook_peer();
  const std::string two = R"({"channels":[{"id":"ok","label":"Fine","url":")" + hook->url("/ok") +
                          R"("},{"id":"bad","type":"teams","label":"Broken","url":")" + hook->url("/s/404") +
                          R"(","enabled":false}]})";
  EXPECT_EQ(call("ada", "POST", "/api/admin/notifications/test", two).body,
            Json({{"message", "\u2713 Fine: HTTP 200"}, {"ok", true}}).dump());
  EXPECT_EQ(call("ada", "POST", "/api/admin/notifications/test-channel?channel=bad", two).body,
            Json({{"message", "HTTP 404 - Not Found"}, {"ok", false}}).dump());
  EXPECT_EQ(call("ada", "POST", "/api/admin/notifications/test", R"({"channels":[]})").body,
            R"({"message":"No enabled channels to test.","ok":false})");
  for (const std::string q : {"", "?channel=", "?channel=ok&channel=ok", "?channel=%20ok"}) {
    const auto a = call("ada", "POST", "/api/admin/notifications/test-channel" + q, two);
    EXPECT_EQ(a.status, 404) << q;
    EXPECT_EQ(a.body, R"({"message":"Channel not found.","ok":false})");
  }
  const auto mail = call("ada", "POST", "/api/admin/notifications/test-channel?channel=email", two);
  EXPECT_EQ(mail.status, 400);
  EXPECT_EQ(mail.body, R"({"message":"No e-mail channel configured.","ok":false})");
  const auto got = hook->entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0]["body"].get<std::string>().find(R"("runId":"test-0000")"), std::string::npos);
  EXPECT_NE(got[1]["body"].get<std::string>().find(R"("@type":"MessageCard")"), std::string::npos);
  EXPECT_FALSE(stored());
}

}  // namespace

namespace {

// A save that cannot reach the disk is answered as a failure and the old settings stay.
TEST_F(NotifyRoutes, ASaveThatCannotBeWrittenAnswersTheFailure) {
  ASSERT_EQ(call("ada", "PUT", "/api/admin/notifications/config", form("https://hooks.example/x", "pw")).status, 200);
  // The settings file's folder cannot take the temporary file of the next save.
  const auto file = config::velmora_path_in(inst_.path(), inst_.path());
  const auto folder = file.parent_path();
  const auto aside = folder.string() + ".aside";
  std::filesystem::rename(folder, aside);
  std::ofstream(folder.string()) << "not a folder";
  const auto failed = call("ada", "PUT", "/api/admin/notifications/config", form("https://hooks.example/y", "pw"));
  std::filesystem::remove(folder);
  std::filesystem::rename(aside, folder);
  EXPECT_GE(failed.status, 500) << failed.body;
  EXPECT_NE(failed.body.find("\"success\":false"), std::string::npos) << failed.body;
  EXPECT_EQ(failed.body.find("saved."), std::string::npos) << failed.body;
}

}  // namespace
