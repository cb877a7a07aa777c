// A real workflow run of the pytest fixture project on the built server, notified to a
// recording webhook peer and the aiosmtpd SMTP peer: both receive the run, and the
// outcome is kept as `last_notify` of the project's settings.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "net/http_test_support.h"
#include "notify/peers.h"
#include "support/accounts.h"
#include "support/fixture_projects.h"
#include "support/instance.h"
#include "support/sanitizer.h"

namespace {

using Json = nlohmann::json;

TEST(RunNotification, AFinishedRunReachesTheHookAndTheMailbox) {
  auto smtp = test_support::smtp_peer();
  if (!smtp) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  test_support::NoProxy no_proxy;
  auto hook = test_support::hook_peer();
  test_support::PytestProject project;
  const auto dir = project.dir();
  test_support::Instance inst(dir);
  config::RunnerConfig cfg;
  cfg.users = {test_support::account("sam", "superAdmin")};
  inst.save(cfg);

  auto doc = config::settings().load_velmora_in(dir, dir);
  doc.project_settings.runtime = common::Word<config::Runtime>("python");
  config::Workflow w;
  w.id = "py";
  w.name = "Python suite";
  w.enabled = true;
  w.steps = {{"", "__all__", "", std::nullopt}};
  w.notify_channels = std::vector<std::string>{"team", "email"};  // notify_on absent: failures only
  doc.workflows = {w};
  config::NotificationsConfig n;
  n.enabled = true;
  config::WebhookChannel team;
  team.id = "team";
  team.label = "Team";
  team.url = hook->url("/team");
  n.channels = {team};
  config::EmailChannel email;
  email.enabled = true;
  email.host = "127.0.0.1";
  email.port = static_cast<std::uint16_t>(smtp->port());
  email.from = "ombrix@example.com";
  email.to = {"qa@example.com"};
  n.email = email;
  doc.notifications = n;
  ASSERT_TRUE(config::settings().save_velmora_in(dir, dir, doc).ok());

  test_support::ServerProcess server(dir, {});
  ASSERT_NE(server.port(), 0) << server.startup();
  const auto started =
      test_support::curl({"-X", "POST", "-H", inst.cookie("sam"), "-H", "Content-Type: application/json", "-d",
                          R"({"workflow":"py"})", server.url("/api/run")});
  ASSERT_EQ(started.status, 200) << started.body;

  // The notification is a detached task after the run: await its record.
  std::optional<config::NotifyLast> last;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120 * test_support::kSlowdown);
  while (!last && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    last = config::settings().load_velmora_in(dir, dir).notifications->last_notify;
  }
  ASSERT_TRUE(last) << "no notification was recorded";
  EXPECT_TRUE(last->ok) << last->message;
  EXPECT_EQ(last->channel, "2 channel(s)");
  EXPECT_EQ(last->message, "all 2 channel(s) OK");

  const auto got = hook->entries();
  ASSERT_EQ(got.size(), 1u);
  const Json body = Json::parse(got[0]["body"].get<std::string>());
  EXPECT_EQ(body["event"], "run.finished");
  EXPECT_EQ(body["workflowName"], "Python suite");
  EXPECT_EQ(body["passed"], 3);
  EXPECT_EQ(body["failed"], 1);
  EXPECT_EQ(body["ok"], false);
  const auto mails = smtp->entries();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0]["data"].get<std::string>().find("Subject: \u274C FAILED - Python suite\r\n"), std::string::npos);
  EXPECT_NE(mails[0]["data"].get<std::string>().find("Run ID: " + body["runId"].get<std::string>()), std::string::npos);
}

}  // namespace
