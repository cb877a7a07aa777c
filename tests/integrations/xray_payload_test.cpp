// The Xray execution document built from report fixtures: merging, status names, keys,
// comments, evidence and the "info" object.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/json_write.h"
#include "integrations/xray_payload.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// The defaults let a case name just the file, title and status and leave out the rest.
struct SpecRun {  // one test of one spec
  std::string file;
  std::string title;
  std::string status;
  std::vector<std::string> tags = {};
  std::string error = "";
  std::vector<report::Attachment> attachments = {};
};

// Turns each entry into a suite of its own, even when file and title repeat. Two entries with the
// same file and title therefore look like the same test run twice, which the payload has to merge.
report::Report report_of(const std::vector<SpecRun>& runs) {
  report::Report r;
  for (const auto& t : runs) {
    report::Spec spec;
    spec.title = t.title;
    spec.tags = report::texts_of(t.tags);
    report::Test test;
    test.status = t.status;
    test.projectName = "chromium";
    report::TestResult result;
    // An empty error text adds no error at all, which is different from an error with an empty
    // message.
    if (!t.error.empty()) result.errors.push_back({report::Text(t.error)});
    result.attachments.assign(t.attachments.begin(), t.attachments.end());
    test.results.push_back(result);
    spec.tests.push_back(test);
    r.suites.push_back({report::Text(t.file), report::Text(t.file), {spec}, std::nullopt});
  }
  return r;
}

config::XrayConfig cloud_settings() {
  config::XrayConfig cfg;
  cfg.project_key = "PROJ";
  cfg.auth.v = config::XrayAuth::Cloud{"id", "secret"};
  return cfg;
}

// Builds the payload and returns its "tests" array as compact JSON for an exact comparison. The
// evidence mode comes from the argument and replaces the one in cfg. The default report folder
// doesn't exist, so only attachments with an inline body can become evidence.
std::string tests_of(const std::vector<SpecRun>& runs, const std::string& prefix, const std::string& evidence = "none",
                     const config::XrayConfig& cfg = cloud_settings(),
                     const fs::path& folder = "/nonexistent/html-report") {
  report::SavedRun run;
  run.id = "r1";
  run.report = report_of(runs);
  auto with_evidence = cfg;
  with_evidence.evidence = evidence;
  const auto p = integrations::build_execution_payload(
      with_evidence, {.run = run, .steps = {}, .report_folder = folder, .key_prefix = prefix});
  // Checked on each call: the reported count is the number of merged entries and not the number of
  // runs that went in.
  EXPECT_EQ(p.count, p.document["tests"].size());
  return common::compact(p.document["tests"]);
}

// An attachment with an inline body and no path. The body has to be base64 already, as it is
// passed on unchanged; the type can be other than PNG.
report::Attachment png(std::string name, std::string body, std::string type = "image/png") {
  return {report::Text(name), report::Text(type), std::nullopt, report::Text(body)};
}

// Runs are merged by issue key when a tag has the prefix, even across files, and otherwise by file
// and title. The worst outcome sets the status. Its error becomes the comment, and an empty
// comment is filled from another run: flaky, unexpected, then expected with "late" gives FAILED
// with the comment "late".
TEST(XrayPayload, MergesRunsIntoWorstOutcomeWithStatusNamesKeysAndComments) {
  // The expected text is compared byte for byte, so the order of entries and of the keys within
  // them matters. Entries keep the order in which their tests first appear.
  struct Case {
    const char* what;
    std::vector<SpecRun> runs;
    std::string prefix;
    std::string expected;
  } cases[] = {
      {"first matching tag, @ removed",
       {{"a.ts", "t", "expected", {"@smoke", "@PROJ-12", "PROJ-13"}}},
       "PROJ-",
       R"([{"status":"PASSED","testKey":"PROJ-12"}])"},
      {"prefix with @", {{"a.ts", "t", "skipped", {"@PROJ-7"}}}, "@PROJ-", R"([{"status":"TODO","testKey":"PROJ-7"}])"},
      {"case-sensitive prefix",
       {{"a.ts", "t", "passed", {"@PROJ-12"}}},
       "proj-",
       R"([{"status":"PASSED","testInfo":{"definition":"a.ts::t","projectKey":"PROJ","summary":"t","type":"Generic"}}])"},
      {"no prefix, no key",
       {{"a.ts", "t", "expected", {"PROJ-1"}}},
       "",
       R"([{"status":"PASSED","testInfo":{"definition":"a.ts::t","projectKey":"PROJ","summary":"t","type":"Generic"}}])"},
      {"two browsers: the failure wins with its error",
       {{"a.ts", "t", "expected", {"PROJ-1"}}, {"b.ts", "u", "unexpected", {"PROJ-1"}, "boom"}},
       "PROJ-",
       R"([{"comment":"boom","status":"FAILED","testKey":"PROJ-1"}])"},
      {"error of a later, better run fills an empty one",
       {{"a.ts", "t", "flaky"}, {"a.ts", "t", "unexpected"}, {"a.ts", "t", "expected", {}, "late"}},
       "",
       R"([{"comment":"late","status":"FAILED","testInfo":{"definition":"a.ts::t","projectKey":"PROJ","summary":"t","type":"Generic"}}])"},
      {"flaky carries its comment, passed never does",
       {{"a.ts", "f", "flaky", {"PROJ-2"}, "once"}, {"a.ts", "p", "expected", {"PROJ-3"}, "ignored"}},
       "PROJ-",
       R"([{"comment":"once","status":"PASSED","testKey":"PROJ-2"},{"status":"PASSED","testKey":"PROJ-3"}])"},
      {"keyed and unkeyed of one spec stay apart, unknown status fails",
       {{"a.ts", "t", "", {"PROJ-4"}}, {"a.ts", "t", "interrupted"}},
       "PROJ-",
       R"([{"status":"FAILED","testKey":"PROJ-4"},{"status":"FAILED","testInfo":{"definition":"a.ts::t","projectKey":"PROJ","summary":"t","type":"Generic"}}])"},
  };
  // The label tells the cases apart when one fails. In the first case the tags are @smoke,
  // @PROJ-12 and PROJ-13: the first doesn't have the prefix, the second gives PROJ-12, and the
  // third is no longer looked at.
  for (const auto& c : cases) EXPECT_EQ(tests_of(c.runs, c.prefix), c.expected) << c.what;

  auto server = cloud_settings();
  server.auth.v = config::XrayAuth::Server{"https://j", "t"};
  EXPECT_EQ(tests_of({{"a.ts", "t", "flaky", {"K-1"}}, {"a.ts", "s", "skipped", {"K-2"}}}, "K-", "none", server),
            R"([{"status":"PASS","testKey":"K-1"},{"status":"TODO","testKey":"K-2"}])");
  // A configured map replaces the names of the deployment. The third name is for flaky and the
  // fourth for skipped, and an empty name is sent as it is, with no fallback to the default.
  server.status_map = config::XrayStatusMap{"ok", "ko", "meh", ""};
  EXPECT_EQ(tests_of({{"a.ts", "t", "flaky", {"K-1"}}, {"a.ts", "s", "skipped", {"K-2"}}}, "K-", "none", server),
            R"([{"status":"meh","testKey":"K-1"},{"status":"","testKey":"K-2"}])");
}

TEST(XrayPayload, EvidenceFollowsTheModeAndItsLimits) {
  test_support::TempDir dir;
  const fs::path html = dir.path() / "run" / "html-report";
  fs::create_directories(html / "data");
  std::ofstream(html / "data" / "shot.png") << "PNGDATA";
  std::ofstream(html / "data" / "empty.png");
  // The link sits inside the report folder but leads to a file outside it. Its content must not
  // reach the payload, so a path has to be judged by where it leads.
  std::ofstream(dir.path() / "outside.png") << "SECRET";
  fs::create_symlink(dir.path() / "outside.png", html / "data" / "link.png");
  // An attachment with a path and no inline body, so its content has to be read from disk.
  const auto file = [&](const fs::path& p) {
    return report::Attachment{"f", "image/png", report::Text(p.string()), std::nullopt};
  };

  // Five of these twelve are kept. The second "c" repeats a file name, "d" has an empty body and
  // "t" is no image; the missing file, the empty file and the link are passed over. The skipped
  // ones don't use up the limit of five, which "e" reaches, so "f" is left out.
  std::vector<report::Attachment> many = {png("a", "QQ==", "IMAGE/PNG"),       png("", "Qg=="),
                                          png("c", "Qw==", "image/jpeg"),      png("c", "RA==", "image/jpeg"),
                                          png("d", "", "image/webp"),          png("t", "x", "text/plain"),
                                          file(html / "data" / "missing.png"), file(html / "data" / "empty.png"),
                                          file(html / "data" / "link.png"),    file(html / "data" / "shot.png"),
                                          png("e", "RQ==", "image/webp"),      png("f", "Rg==")};
  // File names get an extension from the content type, matched without regard to case, though the
  // type itself is sent as written. An attachment without a name becomes "screenshot.png", and one
  // read from disk is named after its file, "shot.png", not after its own name "f".
  const std::string expected =
      R"([{"comment":"x","evidence":[{"contentType":"IMAGE/PNG","data":"QQ==","filename":"a.png"},)"
      R"({"contentType":"image/png","data":"Qg==","filename":"screenshot.png"},)"
      R"({"contentType":"image/jpeg","data":"Qw==","filename":"c.jpg"},)"
      R"({"contentType":"image/png","data":"UE5HREFUQQ==","filename":"shot.png"},)"
      R"({"contentType":"image/webp","data":"RQ==","filename":"e.webp"}],"status":"FAILED","testKey":"K-1"}])";
  const std::vector<SpecRun> failing = {{"a.ts", "t", "unexpected", {"K-1"}, "x", many}};
  EXPECT_EQ(tests_of(failing, "K-", "all", cloud_settings(), html), expected);
  EXPECT_EQ(tests_of(failing, "K-", "failed-only", cloud_settings(), html), expected);
  // The mode is matched exactly: a different case or an empty text attaches nothing, just like
  // "none".
  for (const char* none : {"FAILED-ONLY", "none", ""}) {
    EXPECT_EQ(tests_of(failing, "K-", none, cloud_settings(), html),
              R"([{"comment":"x","status":"FAILED","testKey":"K-1"}])");
  }
  // For evidence a flaky test counts as failed, although its status is sent as PASSED. A test that
  // simply passed gets evidence in "all" mode but not in "failed-only".
  const std::vector<SpecRun> flaky = {{"a.ts", "t", "flaky", {"K-1"}, "", {png("a", "QQ==")}}};
  const std::vector<SpecRun> passed = {{"a.ts", "t", "expected", {"K-1"}, "", {png("a", "QQ==")}}};
  EXPECT_NE(tests_of(flaky, "K-", "failed-only").find("evidence"), std::string::npos);
  EXPECT_EQ(tests_of(passed, "K-", "failed-only").find("evidence"), std::string::npos);
  EXPECT_NE(tests_of(passed, "K-", "all").find("evidence"), std::string::npos);
}

TEST(XrayPayload, InfoDescribesTheRun) {
  report::SavedRun run;
  run.id = "2026-01-05_10-00-00";
  run.timestamp = "2026-01-05T10:00:00+01:00";
  run.workflow = "nightly";
  // With an empty display name the summary falls back to the workflow's id.
  run.workflow_name = "";
  run.env = "staging";
  run.retry_attempt = 2;
  run.report = report_of({{"a.ts", "t", "expected"}});
  // Times are sent in UTC, so 10:00 at +01:00 becomes 09:00. The duration is in milliseconds and
  // loses its fraction: the start plus 1500.9 ends at 09:00:01.500.
  run.report.stats.duration = 1500.9;
  const auto cfg = cloud_settings();
  auto p = integrations::build_execution_payload(
      cfg, {.run = run, .steps = {}, .test_plan_key = "  PLAN-1 ", .test_environment = " qa "});
  EXPECT_EQ(common::compact(p.document["info"]),
            R"({"description":"Imported by ombrix (run 2026-01-05_10-00-00).","finishDate":"2026-01-05T09:00:01.500Z",)"
            R"("project":"PROJ","startDate":"2026-01-05T09:00:00.000Z","summary":"Playwright: nightly )"
            "\u00b7"
            R"( staging )"
            "\u00b7"
            R"( retry 2",)"
            R"("testEnvironments":["qa"],"testPlanKey":"PLAN-1"})");

  // A run without a workflow and with a time that can't be parsed: the summary says "ad-hoc run"
  // and the start is taken from the clock passed in.
  report::SavedRun adhoc;
  adhoc.id = "x";
  adhoc.timestamp = "not a time";
  adhoc.report = report_of({{"a.ts", "t", "expected"}});
  test_support::FakeClock clock(common::time_text::TimePoint{std::chrono::milliseconds(1767600000123)});
  p = integrations::build_execution_payload(
      cfg, {.run = adhoc, .steps = {}, .test_plan_key = " ", .test_environment = ""}, clock);
  const auto& info = p.document["info"];
  EXPECT_EQ(info["summary"], "Playwright: ad-hoc run");
  EXPECT_EQ(info["startDate"], "2026-01-05T08:00:00.123Z");
  // Blank values leave their keys out altogether; they are not sent as empty strings.
  EXPECT_FALSE(info.contains("testPlanKey"));
  EXPECT_FALSE(info.contains("testEnvironments"));
  // A blank plan of the workflow falls back to the settings' default.
  auto with_default = cfg;
  with_default.default_test_plan_key = " PLAN-9";
  p = integrations::build_execution_payload(with_default, {.run = adhoc, .steps = {}, .test_plan_key = " "}, clock);
  EXPECT_EQ(p.document["info"]["testPlanKey"], "PLAN-9");
}

// Results saved per step take the place of the run's own report as soon as one step can be read.
// The run's report has two tests and the step one, so the count alone shows which source was used.
TEST(XrayPayload, StepResultsReplaceTheRunReport) {
  test_support::TempDir dir;
  const fs::path html = dir.path() / "html-report";
  fs::create_directories(html / "step-1");
  fs::create_directories(html / "step-2");
  std::ofstream(html / "step-1" / "results.json") << report::to_compact(report_of({{"s.ts", "one", "expected"}}));
  // A results file that can't be parsed is skipped, and so is the step whose folder "gone" doesn't
  // exist. Neither makes the build fail.
  std::ofstream(html / "step-2" / "results.json") << "{broken";
  report::SavedRun run;
  run.id = "r";
  run.report = report_of({{"run.ts", "own", "expected"}, {"run.ts", "two", "expected"}});
  const std::vector<storage::StepInfo> steps = {
      {1, "c", true, "step-1"}, {2, "f", true, "step-2"}, {3, "w", true, "gone"}};
  auto p = integrations::build_execution_payload(cloud_settings(), {.run = run, .steps = steps, .report_folder = html});
  EXPECT_EQ(p.count, 1u);
  EXPECT_EQ(p.document["tests"][0]["testInfo"]["definition"], "s.ts::one");
  // With no readable step left, the run's own two tests are used instead.
  const std::vector<storage::StepInfo> second = {{2, "f", true, "step-2"}};
  p = integrations::build_execution_payload(cloud_settings(), {.run = run, .steps = second, .report_folder = html});
  EXPECT_EQ(p.count, 2u);
}

}  // namespace
