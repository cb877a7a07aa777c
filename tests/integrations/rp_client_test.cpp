// ReportPortal through real curl against a scripted fake: the launch push request by
// request, a refused item, the JUnit upload and its archive, and the connection test.
#include <gtest/gtest.h>
#include <zip.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integrations/fake_service.h"
#include "integrations/rp_client.h"
#include "support/fake_clock.h"

namespace {

using common::Json;
using test_support::answers;
using test_support::FakeService;

// Each test gets a fresh server with an empty request log, plus a clock fixed at one instant, so
// each time in the expected bodies is the same number.
class RpClient : public ::testing::Test {
 protected:
  config::ReportPortalConfig settings() const {
    config::ReportPortalConfig cfg;
    // The extra slashes and the space in the project name are deliberate: requests must arrive at
    // "/api/v2/my%20proj", so the client has to drop the slashes and percent-encode the name.
    cfg.endpoint = fake_.base() + "//";
    cfg.project = "my proj";
    return cfg;
  }
  // "METHOD path body" of every request, with the body as sent.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : fake_.requests()) {
      out.push_back(std::string(r["method"]) + " " + std::string(r["path"]) + " " + FakeService::raw_body(r));
    }
    return out;
  }
  FakeService fake_;
  test_support::FakeClock clock_{common::time_text::TimePoint{std::chrono::milliseconds(1700000000123)}};
};

TEST_F(RpClient, PushCreatesTheLaunchItemsLogsAndFinishes) {
  const std::string b = "/api/v2/my%20proj";
  // Answers are listed by method and path and used up in turn. Three of them are poor on purpose
  // and must not stop the push: the log is refused with 400, the second item comes back without an
  // id, so its finish goes to "/item/" with nothing after it, and that finish is answered with
  // text that is not JSON.
  fake_.set_script({{"POST " + b + "/launch", answers({{201, R"({"id":"L1"})"}})},
                    {"POST " + b + "/item", answers({{201, R"({"id":"I1"})"}, {201, "{}"}})},
                    {"POST " + b + "/log", answers({{400, "no logs"}})},
                    {"PUT " + b + "/item/I1", answers({{200, ""}})},
                    {"PUT " + b + "/item/", answers({{200, "not json"}})},
                    {"PUT " + b + "/launch/L1/finish", answers({{200, "{}"}})}});
  // Both long texts exceed a limit: the 3000-character message is cut to 2000 in the log request
  // and the 1500-character name to 1024 in the item request.
  integrations::RpLaunch launch{
      "Nightly",
      "Run r",
      {{"a \u203a t", "FAILED", std::string(3000, 'm')}, {std::string(1500, 'n'), "PASSED", std::nullopt}}};
  const auto out = integrations::push_launch(settings(), "tok", launch, clock_);
  ASSERT_TRUE(out.ok()) << out.error().message();
  EXPECT_EQ(out->message, "pushed 2 item(s)");
  EXPECT_EQ(out->launch_id, "L1");
  EXPECT_EQ(out->pushed, 2u);
  const std::string t = "1700000000123";
  // The order matters as much as the bodies: an item is created, logged and finished before the
  // next one starts, and the launch is finished last. The second item has no message, so no log
  // request is made for it.
  EXPECT_EQ(
      sent(),
      (std::vector<std::string>{
          "POST " + b + R"(/launch {"description":"Run r","mode":"DEFAULT","name":"Nightly","startTime":)" + t + "}",
          "POST " + b +
              R"(/item {"launchUuid":"L1","name":"a )"
              "\u203a"
              R"( t","startTime":)" +
              t + R"(,"type":"STEP"})",
          "POST " + b + R"(/log {"itemUuid":"I1","launchUuid":"L1","level":"ERROR","message":")" +
              std::string(2000, 'm') + R"(","time":)" + t + "}",
          "PUT " + b + R"(/item/I1 {"endTime":)" + t + R"(,"launchUuid":"L1","status":"FAILED"})",
          "POST " + b + R"(/item {"launchUuid":"L1","name":")" + std::string(1024, 'n') + R"(","startTime":)" + t +
              R"(,"type":"STEP"})",
          "PUT " + b + R"(/item/ {"endTime":)" + t + R"(,"launchUuid":"L1","status":"PASSED"})",
          "PUT " + b + R"(/launch/L1/finish {"endTime":)" + t + "}"}));
  EXPECT_EQ(fake_.requests()[0]["headers"]["authorization"], "Bearer tok");
  EXPECT_EQ(fake_.requests()[0]["headers"]["accept"], "application/json");
}

TEST_F(RpClient, RefusalsEndThePushWithTheirStatus) {
  const std::string b = "/api/v2/my%20proj";
  // The refusal body is two spaces, 300 times "x" and one space. It is first cut to 200 characters
  // and then trimmed, which leaves 200 - 2 = 198 in the error.
  fake_.set_script(
      {{"POST " + b + "/launch", answers({{201, R"({"id":"L"})"}, {201, R"({"id":42})"}})},
       {"POST " + b + "/item",
        answers({{201, R"({"id":"I"})"}, {201, R"({"id":"I"})"}, {403, "  " + std::string(300, 'x') + " "}})},
       {"PUT " + b + "/item/I", answers({{200, "{}"}})}});
  // Five items, although the third is refused: a push that carried on would show up as extra
  // requests.
  integrations::RpLaunch launch{"n", "d", std::vector<integrations::RpItem>(5, {"i", "PASSED", std::nullopt})};
  auto out = integrations::push_launch(settings(), "", launch, clock_);
  EXPECT_EQ(out.error().message(), "ReportPortal 403: " + std::string(198, 'x'));
  EXPECT_EQ(fake_.requests().size(), 6u);  // launch, two items finished, the refused third; no finish
  EXPECT_EQ(fake_.requests()[0]["headers"]["authorization"], "Bearer ");
  // This push receives the second launch answer, whose id is the number 42. Only a string counts
  // as a launch id, so the push ends there.
  out = integrations::push_launch(settings(), "", launch, clock_);
  EXPECT_EQ(out.error().message(), "ReportPortal did not return a launch id.");
  auto cfg = settings();
  // No answer is scripted for this project, and the fake replies with 404 "no route".
  cfg.project = "gone";
  EXPECT_EQ(integrations::push_launch(cfg, "", launch, clock_).error().message(), "ReportPortal 404: no route");
}

// Lists the entry names of an archive held in memory. The zero passed with the buffer means libzip
// does not free it, so `bytes` has to stay alive until the archive is closed. Bytes that cannot be
// opened give a marker name instead of an empty list, which makes a failed comparison easy to
// read.
std::vector<std::string> zip_entries(const std::string& bytes) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &err);
  std::vector<std::string> names;
  if (z == nullptr) return {"<not a zip>"};
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) names.push_back(zip_get_name(z, i, 0));
  zip_close(z);
  return names;
}

TEST_F(RpClient, JUnitImportUploadsOneArchiveWithTheOneFile) {
  test_support::TempDir tmp;
  // Temporary files go to an otherwise empty directory, so the last check can show that none stay
  // behind, whether the upload succeeded or was refused.
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  const std::string uuid = "0A1b2c3d-0000-4000-8000-00000000abcd";
  // One answer for each of the three imports below: a sentence with the launch id inside it, a
  // reply under `msg` instead of `message`, and a failure with an empty body.
  fake_.set_script({{"POST /api/v1/my%20proj/launch/import",
                     answers({{201, R"({"message":"Launch with id = )" + uuid + R"( is successfully imported."})"},
                              {200, R"({"msg":"done"})"},
                              {500, ""}})}});
  const std::string xml = "<?xml version=\"1.0\"?><testsuites/>\n";
  auto out = integrations::import_junit(settings(), "tok", xml, "Nightly-run.xml", 3);
  ASSERT_TRUE(out.ok()) << out.error().message();
  // The id is picked out of the sentence, with its mixed upper and lower case kept as it came.
  EXPECT_EQ(out->launch_id, uuid);
  EXPECT_EQ(out->message, "Launch with id = " + uuid + " is successfully imported.");
  EXPECT_EQ(out->pushed, 3u);
  const auto req = fake_.requests().at(0);
  EXPECT_EQ(req["headers"]["authorization"], "Bearer tok");
  EXPECT_TRUE(std::string(req["headers"]["content-type"]).starts_with("multipart/form-data; boundary="));
  const std::string raw = FakeService::raw_body(req);
  EXPECT_NE(raw.find("Content-Disposition: form-data; name=\"file\"; filename=\"Nightly-run.zip\""), std::string::npos);
  EXPECT_NE(raw.find("Content-Type: application/zip"), std::string::npos);
  // A zip file starts with this signature. Its end is the last line break followed by two dashes,
  // the closing boundary; searching from the back avoids stopping at the same bytes inside the
  // compressed data.
  const auto zip_at = raw.find("PK\x03\x04");
  const auto zip_end = raw.rfind("\r\n--");
  ASSERT_NE(zip_at, std::string::npos);
  EXPECT_EQ(zip_entries(raw.substr(zip_at, zip_end - zip_at)), std::vector<std::string>{"Nightly-run.xml"});

  out = integrations::import_junit(settings(), "tok", xml, "a.xml", 1);
  EXPECT_EQ(out->message, "done");
  // A reply without an id in its text is still a success, only with no launch id.
  EXPECT_FALSE(out->launch_id);
  // With an empty body the error is the status alone, with no colon after it.
  EXPECT_EQ(integrations::import_junit(settings(), "tok", xml, "a.xml", 1).error().message(), "ReportPortal 500");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

TEST_F(RpClient, ConnectionTest) {
  fake_.set_script({{"GET /api/v1/my%20proj/launch", answers({{200, "[]"}, {401, "Unauthorized token"}})}});
  auto cfg = settings();
  EXPECT_EQ(integrations::test_connection(cfg, "t"),
            std::make_pair(true, std::string("ReportPortal reachable, credentials accepted.")));
  EXPECT_EQ(integrations::test_connection(cfg, "t"),
            std::make_pair(false, std::string("ReportPortal 401: Unauthorized token")));
  // The log keeps the query string, while the script's key above is the path without it.
  EXPECT_EQ(fake_.requests().at(0)["path"], "/api/v1/my%20proj/launch?page.size=1");
  cfg.project = " ";
  EXPECT_EQ(integrations::test_connection(cfg, "t").second, "Endpoint and project are required.");
  cfg.project = "p";
  cfg.endpoint = "ftp://x";
  EXPECT_EQ(integrations::test_connection(cfg, "t").second, "Endpoint must start with http:// or https://.");
  // Still the two requests from the first two calls: a blank project and an endpoint with another
  // scheme are refused before anything is sent.
  EXPECT_EQ(fake_.requests().size(), 2u);
}

}  // namespace
