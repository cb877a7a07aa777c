// The push of a stored run to fake Xray peers through real curl: exactly what the peer
// receives, the Cloud retry after a 401, the last-push record and the automatic push
// after a workflow run.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/follow_ups.h"
#include "common/json_write.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "integrations/fake_service.h"
#include "integrations/follow_ups.h"
#include "integrations/xray_client.h"
#include "integrations/xray_exporter.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

using test_support::answers;
using test_support::FakeService;

// One passed test with a tag for its key and one failed test without a tag, so the payload shows
// both ways of naming a test. The start time in the statistics is deliberately 1.25 seconds later
// than the run's timestamp, to show which of the two is used.
report::SavedRun two_test_run() {
  report::SavedRun run;
  run.id = "2026-02-01_08-00-00";
  run.timestamp = "2026-02-01T08:00:00Z";
  run.workflow = "nightly";
  report::Spec ok{"adds", true, {{"", "chromium", "expected", {}}}, {"@SHOP-1"}};
  report::Spec bad{"pays", false, {{"", "chromium", "unexpected", {{"failed", 0, {{"Error: no"}}, {}}}}}, {}};
  run.report.suites.push_back({"cart.spec.ts", "cart.spec.ts", {ok, bad}, std::nullopt});
  run.report.stats.startTime = "2026-02-01T08:00:01.250Z";
  run.report.stats.duration = 2000;
  return run;
}

// The exact bytes the peer must receive. The start comes from the report's statistics and not from
// the run's timestamp, and the finish is 2000 ms later: 08:00:01.250 becomes 08:00:03.250.
constexpr const char* kBody =
    R"({"info":{"description":"Imported by ombrix (run 2026-02-01_08-00-00).","finishDate":"2026-02-01T08:00:03.250Z",)"
    R"("project":"SHOP","startDate":"2026-02-01T08:00:01.250Z","summary":"Playwright: nightly","testPlanKey":"SHOP-9"},)"
    R"("tests":[{"status":"PASSED","testKey":"SHOP-1"},{"comment":"Error: no","status":"FAILED",)"
    R"("testInfo":{"definition":"cart.spec.ts::pays","projectKey":"SHOP","summary":"pays","type":"Generic"}}]})";

// The default test plan matches the one in kBody, so a push with a blank plan of its own still
// produces that body.
config::XrayConfig cloud(const std::string& client) {
  config::XrayConfig cfg;
  cfg.enabled = true;
  cfg.project_key = "SHOP";
  cfg.default_test_plan_key = "SHOP-9";
  cfg.auth.v = config::XrayAuth::Cloud{client, "sec"};
  return cfg;
}

class XrayPush : public ::testing::Test {
 protected:
  FakeService fake_;
  test_support::ScopedEnv base_{std::string(integrations::kCloudBaseVar).c_str(), fake_.base() + "/api/v2"};
  // The test's name serves as client id. Tokens are cached per client, so a shared id could let
  // one test skip the token exchange that another one has scripted.
  std::string id_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
};

TEST_F(XrayPush, CloudImportRetriesOnceWithAFreshTokenAfter401) {
  // The first import is refused with a 401 while the token "old" is in use, so the push must
  // exchange the credentials again and repeat the import with "new".
  fake_.set_script({{"POST /api/v2/authenticate", answers({{200, "\"old\""}, {200, "\"new\""}})},
                    {"POST /api/v2/import/execution", answers({{401, "expired"}, {200, R"({"key":"SHOP-77"})"}})}});
  // The blank plan falls back to the default SHOP-9, and the prefix "SHOP-" turns the tag @SHOP-1
  // into the key of the first test.
  const auto out = integrations::XrayExporter::push(
      test_support::test_keys(), cloud(id_), {two_test_run(), {}, "/none", "SHOP-", std::string(" "), std::nullopt});
  EXPECT_EQ(out.message, "Pushed 2 test(s) to SHOP-77.");
  EXPECT_EQ(out.id, "SHOP-77");
  EXPECT_TRUE(out.ok && out.attempted);
  const auto reqs = fake_.requests();
  // Exchange, import, exchange, import. The odd indexes are the imports, and the repeated one must
  // carry the same body as the first.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1]["body"], kBody);
  EXPECT_EQ(reqs[1]["headers"]["authorization"], "Bearer old");
  EXPECT_EQ(reqs[1]["headers"]["content-type"], "application/json");
  EXPECT_EQ(reqs[3]["headers"]["authorization"], "Bearer new");
  EXPECT_EQ(reqs[3]["body"], kBody);
}

TEST_F(XrayPush, OutcomesOfServerImports) {
  auto cfg = cloud(id_);
  cfg.auth.v = config::XrayAuth::Server{fake_.base() + "/", "pat"};
  const auto run = two_test_run();
  // An issue key at the top level wins over the one in "testExecIssue". A 200 whose body isn't
  // JSON is still a success, since the import was accepted: the message shows "?" and there is no
  // key.
  struct Case {
    int status;
    std::string body;
    std::string message;
    std::optional<std::string> key;
    bool ok;
  } cases[] = {
      {200, R"({"testExecIssue":{"key":"S-2"}})", "Pushed 2 test(s) to S-2.", "S-2", true},
      {201, R"({"key":"S-1","testExecIssue":{"key":"S-2"}})", "Pushed 2 test(s) to S-1.", "S-1", true},
      {200, "not json", "Pushed 2 test(s) to ?.", std::nullopt, true},
      {500, " down \n", "Xray import failed (HTTP 500): down", std::nullopt, false},
      {401, "no", "Xray import failed (HTTP 401): no", std::nullopt, false},
  };
  for (const auto& c : cases) {
    // Sets new answers for each case, but the requests received so far stay in the list. That is
    // why the total after the loop is five.
    fake_.set_script({{"POST /rest/raven/2.0/import/execution", answers({{c.status, c.body}})}});
    const auto out = integrations::XrayExporter::push(test_support::test_keys(), cfg,
                                                      {run, {}, "/none", "", std::nullopt, std::nullopt});
    EXPECT_EQ(out.message, c.message);
    EXPECT_EQ(out.id, c.key);
    EXPECT_EQ(out.ok, c.ok);
    // Holds for the failures as well: the number says how many tests were sent, not how many the
    // peer took.
    EXPECT_EQ(out.pushed, 2u);
    EXPECT_TRUE(out.attempted);
  }
  EXPECT_EQ(fake_.requests().back()["headers"]["authorization"], "Bearer pat");
  EXPECT_EQ(fake_.requests().size(), 5u);  // one request each, no retry on a Server 401

  // A project key of spaces counts as not set. The push stops before it sends anything and says so
  // with attempted set to false, which the automatic push uses to tell "not pushed" from "failed".
  cfg.project_key = "  ";
  const auto blank = integrations::XrayExporter::push(test_support::test_keys(), cfg,
                                                      {run, {}, "/none", "", std::nullopt, std::nullopt});
  EXPECT_EQ(blank.message, "Xray projectKey is not set.");
  EXPECT_FALSE(blank.attempted);
  // Put back so that the missing tests are the one reason for the next refusal.
  cfg.project_key = "SHOP";
  const auto empty = integrations::XrayExporter::push(
      test_support::test_keys(), cfg, {report::SavedRun{}, {}, "/none", "", std::nullopt, std::nullopt});
  EXPECT_EQ(empty.message, "Run has no tests to import.");
  EXPECT_FALSE(empty.attempted);
  EXPECT_EQ(fake_.requests().size(), 5u);
}

TEST_F(XrayPush, WorkflowRunPushesOnItsOwnThreadAndRecordsTheOutcome) {
  // The first run is imported and the second gets a 500, so the same setup shows both a success
  // and a failure being recorded.
  fake_.set_script({{"POST /api/v2/authenticate", answers({{200, "tok"}})},
                    {"POST /api/v2/import/execution", answers({{200, R"({"key":"SHOP-5"})"}, {500, "down"}})}});
  test_support::TempDir dir;
  const auto project = dir.path() / "project";
  std::filesystem::create_directories(project);
  auto doc = config::settings().load_velmora(project);
  // The automatic push takes the key prefix from the project's settings; without it the tag
  // @SHOP-1 would give no key and the body would differ from kBody.
  doc.project_settings.testcase_id_prefix = "SHOP-";
  doc.xray = to_json(cloud(id_));
  config::Workflow w;
  w.id = "nightly";
  w.name = "Nightly";
  w.xray_push = true;
  w.xray_test_plan_key = "SHOP-9";
  doc.workflows = {w};
  ASSERT_TRUE(config::settings().save_velmora(project, doc).ok());

  app::register_follow_ups();
  runs::RecordedRun recorded{two_test_run(), {}, dir.path() / "run", project, dir.path()};
  int own_threads = 0;
  // Counts how often a thread of its own is asked for, but runs the task right here, so its
  // effects can be checked without waiting.
  auto inline_launch = [&](bool own_thread, std::function<void()> task) {
    own_threads += own_thread ? 1 : 0;
    task();
  };
  runs::start_workflow_follow_ups(recorded, config::settings().load_velmora(project), inline_launch);
  EXPECT_EQ(own_threads, 1);
  // One token exchange and one import, which puts the execution document at index 1.
  ASSERT_EQ(fake_.requests().size(), 2u);
  EXPECT_EQ(fake_.requests()[1]["body"], kBody);
  auto last = config::xray_section(config::settings().load_velmora(project).xray);
  // Three things can be missing: a section that parses, the section itself and the record in it.
  // All are checked before the record is used.
  ASSERT_TRUE(last.ok() && *last && (*last)->last_push);
  EXPECT_EQ((*last)->last_push->exec_key, "SHOP-5");
  EXPECT_TRUE((*last)->last_push->ok);
  EXPECT_EQ((*last)->last_push->pushed, 2u);
  EXPECT_EQ((*last)->last_push->message, "Pushed 2 test(s) to SHOP-5.");
  // The length fits a UTC time with milliseconds and a closing "Z", such as
  // 2026-02-01T08:00:03.250Z.
  EXPECT_EQ((*last)->last_push->at.size(), 24u);

  ::testing::internal::CaptureStderr();
  // The settings are loaded again, so this push starts from the document that already holds the
  // first record.
  runs::start_workflow_follow_ups(recorded, config::settings().load_velmora(project), inline_launch);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "  [xray] push failed: Xray import failed (HTTP 500): down\n");
  last = config::xray_section(config::settings().load_velmora(project).xray);
  EXPECT_FALSE((*last)->last_push->ok);
  // The new record replaces the old one whole. A failed push must not go on showing the key SHOP-5
  // of the earlier success.
  EXPECT_FALSE((*last)->last_push->exec_key);
  EXPECT_EQ((*last)->enabled, true);  // the rest of the section as it was

  doc = config::settings().load_velmora(project);
  auto cfg = cloud(id_);
  cfg.project_key = " ";
  // Writes a fresh section, which removes the earlier record. The last check can then show that a
  // push that was never attempted leaves none behind.
  doc.xray = to_json(cfg);
  ASSERT_TRUE(config::settings().save_velmora(project, doc).ok());
  ::testing::internal::CaptureStderr();
  runs::start_workflow_follow_ups(recorded, config::settings().load_velmora(project), inline_launch);
  // A push that was not attempted has its own wording, which names the run and the reason, unlike
  // the "push failed" line above.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "  [xray] run 2026-02-01_08-00-00: not pushed - Xray projectKey is not set.\n");
  EXPECT_FALSE(config::xray_section(config::settings().load_velmora(project).xray).value()->last_push);
}

}  // namespace
