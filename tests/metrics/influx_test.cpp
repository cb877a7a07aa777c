// The InfluxDB push: tag escaping, the line of one run, and the exact request a recording
// InfluxDB v2 write endpoint on 127.0.0.1 receives; the last-push record and its log line.
#include "metrics/influx.h"

#include <gtest/gtest.h>

#include "config/runner_config_file.h"
#include "config/settings.h"
#include "metrics/metrics.h"
#include "notify/peers.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

TEST(InfluxTags, SeparatorsAndWhiteSpaceAreEscapedAndLineBreaksNeverSplitTheLine) {
  const std::pair<std::string, std::string> cases[] = {
      {"Smoke tests, EU=1", "Smoke\\ tests\\,\\ EU\\=1"},
      {"tab\there\u00A0nbsp\u3000", "tab\\\there\\\u00A0nbsp\\\u3000"},
      {"two\r\nlines", "two\\ \\ lines"},
      {"back\\slash \"q\"", "back\\slash\\ \"q\""},
      {"ends\\", "ends\\\\"},
      {"ends\\\\", "ends\\\\"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(metrics::influx_esc(in), out) << in;
}

report::SavedRun stored_run() {
  report::SavedRun run;
  run.id = "r1";
  run.timestamp = "2025-03-14T09:26:53.589Z";
  run.workflow = "w1";
  run.workflow_name = "Nightly";
  run.project = "shop";
  run.env = "staging";
  run.report.stats.expected = 7;
  run.report.stats.unexpected = 1;
  run.report.stats.skipped = 2;
  run.report.stats.duration = 12345.5;
  return run;
}

TEST(InfluxLine, OneRunIsOnePointOfTrvRun) {
  test_support::FakeClock clock(common::time_text::TimePoint{std::chrono::milliseconds(1700000000123)});
  EXPECT_EQ(metrics::line_of(metrics::run_metrics(stored_run(), clock)),
            "trv_run,workflow=Nightly,project=shop,env=staging,ok=false passed=7i,failed=1i,flaky=0i,"
            "skipped=2i,total=10i,duration_ms=12346i 1741944413589");
  auto run = stored_run();
  run.workflow_name = "";
  run.project = "";
  run.env.reset();
  run.report.stats.unexpected = 0;
  run.timestamp = "yesterday";
  EXPECT_EQ(metrics::line_of(metrics::run_metrics(run, clock)),
            "trv_run,workflow=w1,project=-,env=-,ok=true passed=7i,failed=0i,flaky=0i,skipped=2i,total=9i,"
            "duration_ms=12346i 1700000000123");
  run.workflow.reset();
  EXPECT_TRUE(metrics::line_of(metrics::run_metrics(run, clock)).starts_with("trv_run,workflow=ad-hoc,"));
}

class InfluxPush : public ::testing::Test {
 protected:
  void configure(std::string url, bool enabled = true, std::string bucket = "runs") {
    config::RunnerConfig cfg;
    config::GrafanaConfig g;
    g.influxdb = config::InfluxDbConfig{enabled, std::move(url), "my org", std::move(bucket), "plain-token"};
    cfg.grafana = g;
    ASSERT_TRUE(config::settings().save_runner_config(root_.path(), cfg).ok());
  }
  std::optional<config::MetricsLastPush> last() const {
    return config::settings().load_runner_config(root_.path()).grafana->last_push;
  }

  test_support::NoProxy no_proxy_;
  test_support::TempDir root_;
  test_support::FakeClock clock_{*common::time_text::parse_rfc3339("2026-01-02T03:04:05Z")};
  std::unique_ptr<test_support::RecordingPeer> influx_ = test_support::hook_peer();
};

TEST_F(InfluxPush, TheWriteEndpointReceivesTheExactLineAndTheOutcomeIsKept) {
  configure(influx_->url("/base///"));
  metrics::push_run_metrics(test_support::test_keys(), config::settings(), root_.path(), stored_run(), clock_);
  const auto got = influx_->entries();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["path"], "/base/api/v2/write?org=my%20org&bucket=runs&precision=ms");
  EXPECT_EQ(got[0]["headers"]["authorization"], "Token plain-token");
  EXPECT_EQ(got[0]["headers"]["content-type"], "text/plain; charset=utf-8");
  EXPECT_EQ(got[0]["body"], metrics::line_of(metrics::run_metrics(stored_run(), clock_)));
  const auto kept = last();
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->at, "2026-01-02T03:04:05+00:00");
  EXPECT_TRUE(kept->ok);
  EXPECT_FALSE(kept->message);
}

TEST_F(InfluxPush, FailuresAreLoggedAndKept) {
  const std::pair<std::string, std::string> cases[] = {
      {influx_->url("/s/401"), R"(InfluxDB returned 401: {"code":"unauthorized","message":"read token"})"},
      {influx_->url("/s/503"), "InfluxDB returned 503"},
      {"http://127.0.0.1:1", "InfluxDB returned 0"},
      {"ftp://host", std::string(metrics::kBadUrl)},
  };
  for (const auto& [url, text] : cases) {
    configure(url);
    testing::internal::CaptureStderr();
    metrics::push_run_metrics(test_support::test_keys(), config::settings(), root_.path(), stored_run(), clock_);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[grafana:influx] push failed for run r1: " + text + "\n");
    ASSERT_TRUE(last());
    EXPECT_FALSE(last()->ok);
    EXPECT_EQ(last()->message, text);
  }
}

TEST_F(InfluxPush, NothingIsPushedWhileSwitchedOffOrIncomplete) {
  const std::tuple<std::string, bool, std::string> cases[] = {
      {influx_->url("/x"), false, "runs"}, {" \u00A0", true, "runs"}, {influx_->url("/x"), true, "  "}};
  for (const auto& [url, enabled, bucket] : cases) {
    configure(url, enabled, bucket);
    metrics::push_run_metrics(test_support::test_keys(), config::settings(), root_.path(), stored_run(), clock_);
    EXPECT_FALSE(last());
  }
  EXPECT_TRUE(influx_->entries().empty());
  // Without a "grafana" entry nothing is recorded either.
  ASSERT_TRUE(config::settings().save_runner_config(root_.path(), config::RunnerConfig{}).ok());
  metrics::record_last(config::settings(), root_.path(), true, std::nullopt, clock_);
  EXPECT_FALSE(config::settings().load_runner_config(root_.path()).grafana);
}

}  // namespace
