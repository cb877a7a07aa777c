// The ReportPortal push after a workflow run, against a scripted fake through real curl:
// which runs are pushed, the API and JUnit paths, the log lines and the last-push record.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/follow_ups.h"
#include "config/rp_config.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "integrations/fake_service.h"
#include "integrations/follow_ups.h"
#include "integrations/rp_exporter.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

using test_support::answers;
using test_support::FakeService;

// Every test starts from a project on disk whose document has ReportPortal enabled and a workflow
// that asks for the push, plus a run of that workflow with one failed test. A test changes a
// condition through configure() or run_, pushes, then compares what the fake received with what
// last() reads back.
class RpPush : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(project_);
    configure([](config::ReportPortalConfig&, config::Workflow&) {});
    run_.id = "2026-04-01_10-00-00";
    run_.workflow = "nightly";
    report::Spec spec{"pays", false, {{"", "chromium", "unexpected", {{"failed", 10, {{"Error: no"}}, {}}}}}, {}};
    run_.report.suites.push_back({"pay.spec.ts", "pay.spec.ts", {spec}, std::nullopt});
    // The run holds one test with one error, so one item id and one log answer are enough. A path
    // outside this table gets a 404 "no route" from the fake, which the failure case further down
    // relies on.
    fake_.set_script({{"POST /api/v2/shop/launch", answers({{201, R"({"id":"L7"})"}})},
                      {"POST /api/v2/shop/item", answers({{201, R"({"id":"I1"})"}})},
                      {"POST /api/v2/shop/log", answers({{201, "{}"}})},
                      {"PUT /api/v2/shop/item/I1", answers({{200, "{}"}})},
                      {"PUT /api/v2/shop/launch/L7/finish", answers({{200, "{}"}})},
                      {"POST /api/v1/shop/launch/import", answers({{200, R"({"message":"imported"})"}})}});
  }
  template <class F>
  void configure(F change) {
    // The document is loaded and changed rather than built new, so its other sections are carried
    // over. The ReportPortal section is replaced whole by a fresh one, which also drops the record
    // of an earlier push.
    auto doc = config::settings().load_velmora(project_);
    config::ReportPortalConfig cfg;
    cfg.enabled = true;
    cfg.endpoint = fake_.base();
    cfg.project = "shop";
    cfg.token = "plain-token";
    config::Workflow w;
    w.id = "nightly";
    w.name = "Nightly";
    w.rp_push = true;
    // Runs after the defaults are set and before they are serialised, so a change can override any
    // of them.
    change(cfg, w);
    doc.reportportal = to_json(cfg);
    doc.workflows = {w};
    ASSERT_TRUE(config::settings().save_velmora(project_, doc).ok());
  }
  // Goes through the saved document, so it shows what the push wrote there. A section that fails
  // to parse, an absent one and one without a record all give nullopt.
  std::optional<config::RpLastPush> last() const {
    auto s = config::reportportal_section(config::settings().load_velmora(project_).reportportal);
    return s.ok() && *s ? (*s)->last_push : std::nullopt;
  }
  FakeService fake_;
  test_support::TempDir dir_;
  // Must stay below dir_: members are initialised in declaration order and this one uses
  // dir_.path().
  std::filesystem::path project_ = dir_.path() / "project";
  report::SavedRun run_;
};

TEST_F(RpPush, WorkflowRunIsPushedThroughTheApiAndRecorded) {
  app::register_follow_ups();
  runs::RecordedRun recorded{run_, {}, dir_.path() / "run", project_, dir_.path()};
  ::testing::internal::CaptureStdout();
  // The launcher runs the task on the calling thread, so the output is captured and the record
  // written before the checks begin.
  runs::start_workflow_follow_ups(recorded, config::settings().load_velmora(project_),
                                  [](bool, std::function<void()> task) { task(); });
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[reportportal] run 2026-04-01_10-00-00: pushed 1 item(s)\n");
  const auto reqs = fake_.requests();
  // Start launch, start item, log, finish item, finish launch: five calls for one test, which
  // makes index 0 the launch and index 2 the log with the error text.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0]["headers"]["authorization"], "Bearer plain-token");
  // The launch is named after the workflow's display name, not its id "nightly", since no launch
  // name is configured.
  EXPECT_NE(std::string(reqs[0]["body"]).find(R"("name":"Nightly")"), std::string::npos);
  EXPECT_NE(std::string(reqs[2]["body"]).find(R"("message":"Error: no")"), std::string::npos);
  const auto rec = last();
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->launch_id, "L7");
  EXPECT_TRUE(rec->ok);
  EXPECT_EQ(rec->pushed, 1u);
  EXPECT_EQ(rec->message, "pushed 1 item(s)");
  EXPECT_TRUE(rec->at.ends_with("+00:00")) << rec->at;
}

TEST_F(RpPush, JUnitModeImportsAndFailuresAreRecorded) {
  configure([](config::ReportPortalConfig& c, config::Workflow&) { c.mode = "junit"; });
  integrations::ReportPortalExporter::push_after_run(test_support::test_keys(), config::settings(), project_, run_);
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0]["path"], "/api/v1/shop/launch/import");
  EXPECT_EQ(last()->message, "imported");
  // The import answer carries a message but no launch id, so the record has none either.
  EXPECT_FALSE(last()->launch_id);

  // The mode is compared with its case: "JUnit" is not "junit", so this push takes the API path.
  // Project "other" has no scripted route, so the very first call fails and nothing counts as
  // pushed.
  configure([](config::ReportPortalConfig& c, config::Workflow&) {
    c.mode = "JUnit";
    c.project = "other";
  });
  ::testing::internal::CaptureStderr();
  integrations::ReportPortalExporter::push_after_run(test_support::test_keys(), config::settings(), project_, run_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[reportportal] run 2026-04-01_10-00-00: push failed - ReportPortal 404: no route\n");
  EXPECT_EQ(fake_.requests().back()["path"], "/api/v2/other/launch");
  EXPECT_FALSE(last()->ok);
  EXPECT_EQ(last()->pushed, 0u);
  EXPECT_EQ(last()->message, "ReportPortal 404: no route");
}

TEST_F(RpPush, RunsThatAreNotPushedLeaveNoTrace) {
  // Each entry breaks one condition: section disabled, blank endpoint, empty project, workflow
  // flag off, and a workflow id that no longer matches the run's "nightly".
  const std::vector<std::function<void(config::ReportPortalConfig&, config::Workflow&)>> off = {
      [](auto& c, auto&) { c.enabled = false; }, [](auto& c, auto&) { c.endpoint = " "; },
      [](auto& c, auto&) { c.project = ""; }, [](auto&, auto& w) { w.rp_push = false; },
      [](auto&, auto& w) { w.id = "other"; }};
  // configure() starts again from the defaults each time, so an earlier entry can't be the reason
  // a later one is not pushed.
  for (const auto& change : off) {
    configure(change);
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    integrations::ReportPortalExporter::push_after_run(test_support::test_keys(), config::settings(), project_, run_);
    EXPECT_EQ(::testing::internal::GetCapturedStderr() + ::testing::internal::GetCapturedStdout(), "");
  }
  EXPECT_TRUE(fake_.requests().empty());
  // Back to a pushable configuration, so that the empty report is the one reason left for
  // skipping. Unlike the cases above, this one writes a line to stderr, yet it still sends nothing
  // and records nothing.
  configure([](auto&, auto&) {});
  run_.report.suites.clear();
  ::testing::internal::CaptureStderr();
  integrations::ReportPortalExporter::push_after_run(test_support::test_keys(), config::settings(), project_, run_);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[reportportal] run 2026-04-01_10-00-00: no tests to report - skipping.\n");
  EXPECT_FALSE(last());
  EXPECT_TRUE(fake_.requests().empty());
}

}  // namespace
