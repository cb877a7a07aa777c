// The messages of one run, byte for byte: headline, summary line, the generic, Slack and
// Teams bodies and the e-mail; then the rules that change them.
#include "notify/payload.h"

#include <gtest/gtest.h>

#include "common/json_write.h"

namespace {

using notify::RunMessage;

report::SavedRun nightly() {
  report::SavedRun run;
  run.id = "r1";
  run.timestamp = "2025-03-14T09:26:53+00:00";
  run.workflow = "w1";
  run.workflow_name = "Nightly";
  run.env = "staging";
  run.report.stats.expected = 7;
  run.report.stats.unexpected = 1;
  run.report.stats.skipped = 2;
  run.report.stats.duration = 12345;
  return run;
}

constexpr const char* kHeadline = "\u274C FAILED - Nightly (staging)";
constexpr const char* kSummary = "7 passed \u00B7 1 failed \u00B7 0 flaky \u00B7 2 skipped \u00B7 12.3s";

TEST(RunMessages, OneRunInEveryForm) {
  const RunMessage m = notify::message_of(nightly());
  EXPECT_EQ(notify::headline(m), kHeadline);
  EXPECT_EQ(notify::summary_line(m), kSummary);
  EXPECT_EQ(notify::channel_body("webhook", m),
            R"({"durationSecs":12.3,"env":"staging","event":"run.finished","failed":1,"flaky":0,"ok":false,)"
            R"("passed":7,"runId":"r1","skipped":2,"timestamp":"2025-03-14T09:26:53+00:00","total":10,)"
            R"("workflowName":"Nightly"})");
  EXPECT_EQ(notify::channel_body("slack", m), std::string(R"({"blocks":[{"text":{"text":"*)") + kHeadline +
                                                  R"(*","type":"mrkdwn"},"type":"section"},{"elements":[{"text":")" +
                                                  kSummary + R"(","type":"mrkdwn"}],"type":"context"}],"text":")" +
                                                  kHeadline + R"("})");
  EXPECT_EQ(
      notify::channel_body("teams", m),
      std::string(R"({"@context":"https://schema.org/extensions","@type":"MessageCard","sections":[{"facts":[)") +
          R"({"name":"Passed","value":"7"},{"name":"Failed","value":"1"},{"name":"Flaky","value":"0"},)"
          R"({"name":"Skipped","value":"2"},{"name":"Duration","value":"12.3s"},{"name":"Env","value":"staging"}],)"
          R"("text":")" +
          kSummary + R"("}],"summary":")" + kHeadline + R"(","themeColor":"E01E5A","title":")" + kHeadline + R"("})");
  EXPECT_EQ(notify::email_subject(m), kHeadline);
  EXPECT_EQ(notify::email_body(m),
            std::string(kHeadline) + "\n\n" + kSummary + "\n\nRun ID: r1\nTime: 2025-03-14T09:26:53+00:00");
  EXPECT_EQ(common::compact(notify::to_json(m)),
            R"({"runId":"r1","ok":false,"workflowName":"Nightly","env":"staging","passed":7,"failed":1,)"
            R"("flaky":0,"skipped":2,"total":10,"durationSecs":12.3,"timestamp":"2025-03-14T09:26:53+00:00"})");
}

TEST(RunMessages, NamesEnvCountsAndDurationsChangeTheTexts) {
  struct Case {
    std::optional<std::string> name, env;
    std::uint32_t unexpected, flaky;
    double duration;
    std::string headline, seconds, duration_json;
  };
  const Case cases[] = {
      {"", "", 0, 3, 5000, "\u2705 PASSED - Ad-hoc run", "5s", "5.0"},
      {std::nullopt, std::nullopt, 2, 0, 12350, "\u274C FAILED - Ad-hoc run", "12.4s", "12.4"},
      {"N", std::nullopt, 0, 0, 0, "\u2705 PASSED - N", "0s", "0.0"},
  };
  for (const auto& c : cases) {
    auto run = nightly();
    run.workflow_name = c.name;
    run.env = c.env;
    run.report.stats.unexpected = c.unexpected;
    run.report.stats.flaky = c.flaky;
    run.report.stats.duration = c.duration;
    const RunMessage m = notify::message_of(run);
    EXPECT_EQ(notify::headline(m), c.headline);
    EXPECT_TRUE(notify::summary_line(m).ends_with(" skipped \u00B7 " + c.seconds));
    const auto generic = notify::format_for_channel("Slack", m);
    EXPECT_EQ(generic["event"], "run.finished");
    EXPECT_EQ(generic.contains("workflowName"), c.name.has_value());
    EXPECT_EQ(generic.contains("env"), c.env.has_value());
    EXPECT_NE(notify::channel_body("TEAMS", m).find("\"durationSecs\":" + c.duration_json), std::string::npos);
    const auto card = notify::format_for_channel("teams", m);
    EXPECT_EQ(card["themeColor"], c.unexpected ? "E01E5A" : "2EB67D");
    EXPECT_EQ(card["sections"][0]["facts"].size(), 5u);  // no Env fact without a non-empty env
  }
}

TEST(RunMessages, TheSampleMessageIsFixed) {
  const RunMessage m = notify::sample_message("2026-01-01T00:00:00+00:00");
  EXPECT_EQ(notify::headline(m), "\u274C FAILED - Test notification (staging)");
  EXPECT_EQ(notify::summary_line(m), kSummary);
  EXPECT_EQ(m.run_id, "test-0000");
  EXPECT_EQ(m.total, 10u);
  EXPECT_EQ(m.timestamp, "2026-01-01T00:00:00+00:00");
}

}  // namespace
