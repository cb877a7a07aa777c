// The metrics settings routes and the Prometheus page over HTTP against the built server:
// superAdmin only, the checks of a save, the token kept behind its mask only for its own
// server, the write test against a recording InfluxDB endpoint, and GET /metrics.
#include <gtest/gtest.h>

#include "common/json_write.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "notify/peers.h"
#include "support/accounts.h"
#include "support/signed_in_server.h"

namespace {

using Json = nlohmann::json;

// Compared as raw UTF-8 bytes in the answers; sent back in a save as the token, it means "keep the
// stored one".
constexpr const char* kMask = "\u2022\u2022\u2022\u2022\u2022\u2022";

// Each test has a fixture, and so a served_, of its own; tests change settings through call() and
// look at what was kept through stored().
class MetricsRoutes : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(served_.started()) << served_.startup(); }
  test_support::HttpAnswer call(const std::string& who, const std::string& method, const std::string& path,
                                std::optional<std::string> body = std::nullopt) {
    return served_.call(who, method, path, std::move(body));
  }
  // Reads the saved settings and not the route's answer, so the token shows in its encrypted form;
  // empty while no section is saved.
  std::optional<config::GrafanaConfig> stored() const {
    return config::settings().load_runner_config(inst_.path()).grafana;
  }
  // The spaces around org and bucket are there to be trimmed by the server. The url and token go
  // in unescaped, so neither may hold a quote or a backslash.
  static std::string influx(const std::string& url, const std::string& token, bool enabled = true) {
    return R"({"influxdb":{"enabled":)" + std::string(enabled ? "true" : "false") + R"(,"url":")" + url +
           R"(","org":" o ","bucket":" b ","token":")" + token + R"("},"prometheus":{"enabled":true}})";
  }

  test_support::NoProxy no_proxy_;
  test_support::SignedInServer served_{{test_support::account("sam", "superAdmin"),
                                        test_support::account("ada", "admin"), test_support::account("vic", "viewer")}};
  // Refers into served_, so it has to be declared after it.
  test_support::Instance& inst_ = served_.instance();
};

TEST_F(MetricsRoutes, RefusalsAndTheChecksOfASave) {
  // The first two rows show that the body's shape is checked before the session: without one they
  // get 400 and 422, not 401. A save that fails its checks still answers 200, with success false.
  test_support::expect_answers(
      served_,
      {
          {"", "PUT", "/api/admin/grafana/config", "[]", 400, R"({"error":"The request body must be a JSON object."})"},
          {"", "POST", "/api/admin/grafana/test", R"({"influxdb":{"enabled":"true"}})", 422, ""},
          {"", "GET", "/api/admin/grafana/config", std::nullopt, 401, R"({"error":"Unauthorized"})"},
          {"ada", "GET", "/api/admin/grafana/config", std::nullopt, 403, R"({"error":"Forbidden"})"},
          {"ada", "PUT", "/api/admin/grafana/config", "{}", 403, R"({"error":"Forbidden"})"},
          {"vic", "POST", "/api/admin/grafana/test", "{}", 403, R"({"error":"Forbidden"})"},
          {"sam", "GET", "/api/admin/grafana/config", std::nullopt, 200, "null"},
          {"sam", "PUT", "/api/admin/grafana/config", influx(" //// ", "t"), 200,
           R"({"message":"InfluxDB needs a URL and a bucket.","success":false})"},
          {"sam", "PUT", "/api/admin/grafana/config", influx("https://", "t"), 200,
           R"({"message":"InfluxDB URL must start with http:// or https://.","success":false})"},
          {"sam", "POST", "/api/admin/grafana/test", "{}", 200,
           R"({"message":"InfluxDB URL and bucket are required.","ok":false})"},
          {"", "GET", "/metrics", std::nullopt, 404, "metrics disabled\n"},
      });
  EXPECT_FALSE(stored());
}

TEST_F(MetricsRoutes, TheTokenIsStoredEncryptedShownMaskedAndKeptOnlyForItsServer) {
  // Spaces and the three closing slashes go, while the upper-case scheme is accepted and kept as
  // typed.
  const auto saved = call("sam", "PUT", "/api/admin/grafana/config", influx(" HTTP://influx.local/// ", " tok "));
  EXPECT_EQ(saved.body,
            std::string(R"({"grafana":{"influxdb":{"bucket":"b","enabled":true,"org":"o","token":")") + kMask +
                R"(","url":"HTTP://influx.local"},"prometheus":{"enabled":true}},"message":"Grafana settings saved.",)"
                R"("success":true})");
  const auto token = stored()->influxdb->token;
  EXPECT_TRUE(token.starts_with("$enc$"));
  EXPECT_EQ(inst_.decrypt(token), "tok");
  // Here the keys come in the order enabled, url, org, bucket, token; the answer to the save has
  // them sorted by name.
  EXPECT_EQ(call("sam", "GET", "/api/admin/grafana/config").body,
            std::string(R"({"influxdb":{"enabled":true,"url":"HTTP://influx.local","org":"o","bucket":"b","token":")") +
                kMask + R"("},"prometheus":{"enabled":true}})");
  // One slash more than the stored URL is still the same server, so the mask stands for the token
  // already stored, and its encrypted text must not change.
  call("sam", "PUT", "/api/admin/grafana/config", influx("HTTP://influx.local/", kMask));
  EXPECT_EQ(stored()->influxdb->token, token);
  // With another server the mask brings nothing along: the token becomes empty, so the one meant
  // for the old server is not sent to the new one.
  call("sam", "PUT", "/api/admin/grafana/config", influx("http://elsewhere", kMask));
  EXPECT_EQ(stored()->influxdb->token, "");
  // A save without the InfluxDB section removes it; the last push stays.
  auto cfg = config::settings().load_runner_config(inst_.path());
  cfg.grafana->last_push = config::MetricsLastPush{"t", false, "m"};
  inst_.save(cfg);
  call("sam", "PUT", "/api/admin/grafana/config", "{}");
  EXPECT_EQ(common::compact(to_json(*stored())), R"({"last_push":{"at":"t","ok":false,"message":"m"}})");
}

TEST_F(MetricsRoutes, TheWriteTestSendsTheHealthLineAndSavesNothing) {
  auto peer = test_support::hook_peer();
  call("sam", "PUT", "/api/admin/grafana/config", influx(peer->url("/"), "stored-token"));
  const auto before = config::settings().load_runner_config(inst_.path());
  // The write test runs although the section is disabled, and the mask is replaced by the stored
  // token, as the recorded header shows below.
  EXPECT_EQ(call("sam", "POST", "/api/admin/grafana/test", influx(peer->url("/"), kMask, false)).body,
            R"({"message":"InfluxDB reachable and writable.","ok":true})");
  // The peer answers 401 under this path; its body is quoted in the message, so dump() is used to
  // escape the inner quotes.
  EXPECT_EQ(
      call("sam", "POST", "/api/admin/grafana/test", influx(peer->url("/s/401"), "other")).body,
      Json({{"message", R"(InfluxDB returned 401: {"code":"unauthorized","message":"read token"})"}, {"ok", false}})
          .dump());
  const auto got = peer->entries();
  // Two entries for two write tests: the save above sent nothing.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["path"], "/api/v2/write?org=o&bucket=b&precision=ms");
  EXPECT_EQ(got[0]["headers"]["authorization"], "Token stored-token");
  EXPECT_EQ(got[0]["body"], "trv_health,source=ombrix ok=1i");
  EXPECT_EQ(got[1]["headers"]["authorization"], "Token other");
  EXPECT_EQ(common::compact(to_json(config::settings().load_runner_config(inst_.path()))),
            common::compact(to_json(before)));
}

TEST_F(MetricsRoutes, TheMetricsPageIsServedWithoutASessionWhileEnabled) {
  call("sam", "PUT", "/api/admin/grafana/config", R"({"prometheus":{"enabled":true}})");
  auto page = call("", "GET", "/metrics");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/plain; version=0.0.4");
  EXPECT_NE(page.body.find("ombrix_run_in_progress{project=\"-\",workflow=\"\",env=\"\"} 0\n"), std::string::npos);
  // Prometheus given as an array: the save's own answer is not checked, only that the page is off
  // afterwards.
  call("sam", "PUT", "/api/admin/grafana/config", R"({"prometheus":[false]})");
  EXPECT_EQ(call("", "GET", "/metrics").status, 404);
}

}  // namespace
