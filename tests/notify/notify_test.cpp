// Delivery of run notifications to a recording HTTP peer and the aiosmtpd SMTP peer on
// 127.0.0.1: what each receives, the "[notify] " lines, `notify_on`, the channel filter
// and the recorded `last_notify`.
#include "notify/notify.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "notify/peers.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

using test_support::NoProxy;

report::SavedRun run_of(std::uint32_t unexpected) {
  report::SavedRun run;
  run.id = "r7";
  run.timestamp = "2025-03-14T09:26:53+00:00";
  run.workflow = "w1";
  run.workflow_name = "Nightly";
  run.report.stats.expected = 3;
  run.report.stats.unexpected = unexpected;
  run.report.stats.duration = 2000;
  return run;
}

config::WebhookChannel channel(std::string id, std::string type, std::string url) {
  config::WebhookChannel c;
  c.id = id;
  c.label = "Label " + id;
  c.type = std::move(type);
  c.url = std::move(url);
  return c;
}

class Delivery : public ::testing::Test {
 protected:
  void save(std::optional<std::string> notify_on, std::vector<std::string> listed,
            std::vector<config::WebhookChannel> channels, std::optional<config::EmailChannel> email = std::nullopt) {
    config::Velmora doc;
    config::Workflow w;
    w.id = "w1";
    w.name = "Nightly";
    w.notify_on = std::move(notify_on);
    w.notify_channels = std::move(listed);
    doc.workflows = {w};
    config::NotificationsConfig n;
    n.enabled = true;
    n.channels = std::move(channels);
    n.email = std::move(email);
    doc.notifications = n;
    ASSERT_TRUE(config::settings().save_velmora(project(), doc).ok());
  }
  std::filesystem::path project() const { return dir_.path(); }
  std::optional<config::NotifyLast> last() const {
    return config::settings().load_velmora(project()).notifications->last_notify;
  }

  NoProxy no_proxy_;
  test_support::TempDir dir_;
  std::unique_ptr<test_support::RecordingPeer> hook_ = test_support::hook_peer();
};

TEST_F(Delivery, NotifyOnDecidesWhichRunsAreSent) {
  struct Case {
    std::optional<std::string> notify_on;
    std::uint32_t unexpected;
    bool sent;
  };
  const Case cases[] = {
      {"always", 0, true},  {"always", 2, true},      {"never", 2, false},     {"failure", 0, false},
      {"failure", 2, true}, {std::nullopt, 0, false}, {std::nullopt, 1, true}, {"Always", 0, false},
  };
  std::size_t expected = 0;
  for (const auto& c : cases) {
    save(c.notify_on, {"a"}, {channel("a", "webhook", hook_->url("/a"))});
    notify::notify_run_finished(test_support::test_keys(), config::settings(), project(), run_of(c.unexpected));
    expected += c.sent ? 1 : 0;
    EXPECT_EQ(hook_->entries().size(), expected) << c.notify_on.value_or("absent") << " " << c.unexpected;
    EXPECT_EQ(last().has_value(), c.sent);
  }
}

TEST_F(Delivery, NothingIsSentWithoutAListedUsableChannel) {
  auto off = channel("off", "webhook", hook_->url("/off"));
  off.enabled = false;
  const std::vector<std::vector<std::string>> lists = {{}, {"nobody"}, {"off", "blank", "email"}};
  for (const auto& listed : lists) {
    save("always", listed, {off, channel("blank", "webhook", "")});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    notify::notify_run_finished(test_support::test_keys(), config::settings(), project(), run_of(1));
    EXPECT_EQ(testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr(), "");
    EXPECT_FALSE(last());
  }
  auto other = run_of(1);
  other.workflow = "gone";
  save("always", {"off"}, {channel("off", "webhook", hook_->url("/x"))});
  notify::notify_run_finished(test_support::test_keys(), config::settings(), project(), other);
  EXPECT_TRUE(hook_->entries().empty());
}

TEST_F(Delivery, WebhooksAndMailReceiveTheRunAndTheOutcomeIsLoggedAndKept) {
  auto smtp = test_support::smtp_peer();
  if (!smtp) GTEST_SKIP() << "python3-aiosmtpd is not installed";
  config::EmailChannel email;
  email.enabled = true;
  email.host = "127.0.0.1";
  email.port = static_cast<std::uint16_t>(smtp->port());
  email.user = "";
  email.from = "ombrix@example.com";
  email.to = {"qa@example.com", "lead@example.com"};
  save("always", {"email", "missing", "slack", "hook"},
       {channel("hook", "webhook", hook_->url("/hook")), channel("slack", "slack", hook_->url("/s/404"))}, email);

  testing::internal::CaptureStderr();
  notify::notify_run_finished(test_support::test_keys(), config::settings(), project(), run_of(1));
  const std::string err = testing::internal::GetCapturedStderr();
  const std::string outcome = "1/3 failed: Label slack: HTTP 404 - Not Found";
  EXPECT_EQ(err, "[notify] run r7: " + outcome + "\n");

  const auto got = hook_->entries();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["path"], "/hook");
  EXPECT_EQ(got[0]["headers"]["content-type"], "application/json");
  EXPECT_EQ(got[0]["body"],
            R"({"durationSecs":2.0,"event":"run.finished","failed":1,"flaky":0,"ok":false,"passed":3,"runId":"r7",)"
            R"("skipped":0,"timestamp":"2025-03-14T09:26:53+00:00","total":4,"workflowName":"Nightly"})");
  EXPECT_EQ(got[1]["body"],
            "{\"blocks\":[{\"text\":{\"text\":\"*\u274C FAILED - Nightly*\",\"type\":\"mrkdwn\"},\"type\":\"section\"},"
            "{\"elements\":[{\"text\":\"3 passed \u00B7 1 failed \u00B7 0 flaky \u00B7 0 skipped \u00B7 2s\","
            "\"type\":\"mrkdwn\"}],\"type\":\"context\"}],\"text\":\"\u274C FAILED - Nightly\"}");

  const auto mails = smtp->entries();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0]["from"], "ombrix@example.com");
  EXPECT_EQ(mails[0]["to"], common::SortedJson::array({"qa@example.com", "lead@example.com"}));
  const std::string data = mails[0]["data"];
  EXPECT_NE(data.find("Subject: \u274C FAILED - Nightly\r\n"), std::string::npos) << data;
  EXPECT_NE(data.find("\r\n\r\n\u274C FAILED - Nightly\r\n\r\n3 passed \u00B7 1 failed"), std::string::npos) << data;
  EXPECT_NE(data.find("Run ID: r7\r\nTime: 2025-03-14T09:26:53+00:00"), std::string::npos) << data;

  const auto kept = last();
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->ok);
  EXPECT_EQ(kept->channel, "3 channel(s)");
  EXPECT_EQ(kept->message, outcome);

  // All good: the line goes to standard output.
  save("always", {"hook", "email"}, {channel("hook", "teams", hook_->url("/hook"))}, email);
  testing::internal::CaptureStdout();
  notify::notify_run_finished(test_support::test_keys(), config::settings(), project(), run_of(0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "[notify] run r7: all 2 channel(s) OK\n");
  EXPECT_EQ(last()->message, "all 2 channel(s) OK");
  EXPECT_TRUE(last()->ok);
}

TEST_F(Delivery, WebhookOutcomes) {
  struct Case {
    std::string url;
    std::string detail;
    bool ok;
  };
  const Case cases[] = {
      {hook_->url("/fine"), "HTTP 200", true},
      {hook_->url("/s/500"), "HTTP 500", false},
      {"HTTP://127.0.0.1:" + std::to_string(hook_->port()) + "/s/404", "HTTP 404 - Not Found", false},
      {"http://127.0.0.1:1/refused", "HTTP 0", false},
      {"ftp://127.0.0.1/x", std::string(notify::kBadChannelUrl), false},
      {"", std::string(notify::kBadChannelUrl), false},
  };
  const auto m = notify::sample_message("t");
  for (const auto& c : cases) {
    const auto [detail, ok] = notify::post_webhook(test_support::test_keys(), channel("c", "webhook", c.url), m);
    EXPECT_EQ(detail, c.detail) << c.url;
    EXPECT_EQ(ok, c.ok) << c.url;
  }
}

}  // namespace
