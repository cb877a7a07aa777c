// The workflow run's own verdicts where no test command runs: an empty step list, and a
// step whose pre-run script fails before its report; the code version a run is recorded
// with when its executor names none.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/file_io.h"
#include "common/file_names.h"
#include "common/js_trim.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "container/image_name.h"
#include "executor/run_executor.h"
#include "release/release_summary.h"
#include "report/report.h"
#include "runs/run_body.h"
#include "runs/workflow_run.h"
#include "storage/storage.h"
#include "support/fixture_projects.h"
#include "support/git_repo.h"

namespace {

namespace fs = std::filesystem;

// The two folders are declared before the state, so they are destroyed after it and still exist
// while the state and its storage shut down.
struct Project {
  test_support::PlaywrightProject project;
  test_support::TempDir reports;
  dashboard::AppState state;
  Project() {
    state.project_dir = project.dir();
    state.report_dir = reports.path();
    // Storage is opened on the same folder that report_dir names, so a finished run can be loaded
    // through storage or looked up as files under reports.
    state.storage = std::move(storage::create_storage(reports.path(), false)).value();
  }
};

// With no steps there is nothing to fail, so a verdict taken from the steps alone could come out
// as passed. The run must count one unexpected result instead, and the run's own flag and the
// stored report must agree on it.
TEST(WorkflowRun, AnEmptyStepListIsRecordedAsNotPassedLikeItsReport) {
  Project p;
  auto result = runs::run_workflow_blocking(p.state, std::nullopt, {}, std::string("w"), std::string("W"), 0u);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  ASSERT_TRUE(result->run_id);
  EXPECT_FALSE(result->passed);
  auto run = p.state.storage->load_run(*result->run_id);
  // Two checks in one: the read itself succeeded, and a record with this id was found.
  ASSERT_TRUE(run.ok() && *run);
  EXPECT_EQ((*run)->report.stats.unexpected, 1u);
  EXPECT_EQ((*run)->retry_attempt, std::nullopt);  // attempt 0 is not recorded
}

// The pre-run script fails at the first of two steps. The run still ends in a recorded result, not
// in an error, so its log, step record and folder can be looked at afterwards.
TEST(WorkflowRun, AStepFailingBeforeItsReportKeepsItsStepFolderAndEndsTheLoop) {
  Project p;
  auto doc = config::settings().load_velmora(p.project.dir());
  doc.project_settings.pre_script_enabled = true;
  doc.project_settings.pre_script = "npm install left-pad";
  doc.project_settings.pre_script_when = "run";
  config::Workflow w;
  w.id = "w";
  // With this off, a step whose tests fail lets the next one run. A failed pre-run script must end
  // the loop all the same, which the single stored step below shows.
  w.stop_on_failure = false;
  doc.workflows = {w};
  // The run is given only the workflow's id and the project folder, so the script and the stop
  // rule have to be on disk before it starts.
  ASSERT_TRUE(config::settings().save_velmora(p.project.dir(), doc).ok());
  // The space, slash and dot in this project name cannot go into a folder name as they are; a
  // slash would even open a nested folder. Each becomes an underscore, and the number in front
  // counts from 1: step-1-e2e_chrome_stage_2.
  const std::vector<config::WorkflowStep> steps = {
      {"playwright.config.js", "e2e chrome/stage.2", std::nullopt, std::nullopt},
      {"playwright.config.js", "chromium", std::nullopt, std::nullopt}};
  auto result = runs::run_workflow_blocking(p.state, std::nullopt, steps, std::string("w"), std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  ASSERT_TRUE(result->run_id);
  EXPECT_FALSE(result->passed);
  // Only the start of the log is fixed; the reason after it is left open.
  EXPECT_EQ(result->log.rfind("Step 1 pre-script failed: ", 0), 0u) << result->log;
  auto stored = p.state.storage->load_steps(*result->run_id);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].dir, "step-1-e2e_chrome_stage_2");
  EXPECT_FALSE((*stored)[0].success);
  // The step's folder exists although no report was ever written into it, so the stored `dir`
  // leads to a real place.
  EXPECT_TRUE(fs::is_directory(p.reports.path() / *result->run_id / "html-report" / "step-1-e2e_chrome_stage_2"));
  auto run = p.state.storage->load_run(*result->run_id);
  // The failure is counted in the totals without a made-up suite: one unexpected result, no
  // suites.
  EXPECT_EQ((*run)->report.stats.unexpected, 1u);
  EXPECT_TRUE((*run)->report.suites.empty());
}

// A filter that matches nothing normally just means an empty selection. When the project holds a
// focused test, that may be the cause, so the log has to name the place.
TEST(WorkflowRun, AFocusedTestThatHidesEveryTestIsExplainedOnce) {
  Project p;
  test_support::write_file(p.project.dir() / "playwright.config.js",
                           "const { defineConfig } = require('@playwright/test');\n"
                           "module.exports = defineConfig({ testDir: './tests', reporter: [['list'], ['json']] });\n");
  // The focused test is on the third line of this text, which is where the 3 in tests/a.spec.js:3
  // comes from.
  test_support::write_file(
      p.project.dir() / "tests/a.spec.js",
      "const { test } = require('@playwright/test');\ntest('a', () => {});\ntest.only('b', () => {});\n");
  // The third field is the filter that no test title here matches.
  const std::vector<config::WorkflowStep> steps = {
      {"playwright.config.js", "", std::string("matches-nothing"), std::nullopt}};
  auto result = runs::run_workflow_blocking(p.state, std::nullopt, steps, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_TRUE(result.ok()) << result.error().to_string();
  // An empty selection is a successful call without a run id, so callers must check the id before
  // they load a run.
  EXPECT_FALSE(result->run_id);  // nothing selected, nothing recorded
  const std::string head =
      "No tests were selected, and a focused test exists in this project:\n    tests/a.spec.js:3\n";
  const auto first = result->log.find(head);
  ASSERT_NE(first, std::string::npos) << result->log;
  // Searching again from one character past the first hit finds a second copy if there is one.
  EXPECT_EQ(result->log.find(head, first + 1), std::string::npos) << result->log;
}

// The local executor names no code version: the run asks the project folder, which gives
// the short commit of a clean working tree and the content digest of a dirty one; both
// reach run.json and the release report.
TEST(WorkflowRun, ALocalRunIsRecordedWithTheCodeVersionOfItsProjectFolder) {
  Project p;
  const std::string dir = p.project.dir().string();
  // Everything in the project is committed, so the working tree starts clean. The name and email
  // are passed on the command line, so the commit does not depend on the machine's git settings.
  test_support::sh("cd " + dir + " && git init -q -b main && git add -A && " +
                   "git -c user.name=t -c user.email=t@example.com commit -q -m first");
  // Git is asked for the short form because it chooses the length itself. Its output ends in a
  // line break, which the trim below removes before comparing.
  const auto head = container::git_stdout(p.project.dir(), {"rev-parse", "--short", "HEAD"});
  ASSERT_TRUE(head);
  const std::string commit(common::js_trim(*head));

  // An empty step list is enough, since the run is still recorded and no test command is needed.
  // The lambda returns a value, so it cannot use ASSERT; it gives back an empty id on failure, and
  // the caller stops on that.
  const auto run_once = [&]() {
    auto result = runs::run_workflow_blocking(p.state, std::nullopt, {}, std::string("w"), std::string("W"), 0u);
    EXPECT_TRUE(result.ok() && result->run_id);
    return result.ok() && result->run_id ? *result->run_id : std::string();
  };
  // The order matters: the clean run must finish before the new file appears. The reports go to a
  // folder outside the project, so recording this run does not dirty the tree.
  const std::string clean = run_once();
  // A file git does not track yet is enough to make the tree dirty.
  test_support::write_file(p.project.dir() / "tests" / "new.spec.js", "// not committed yet\n");
  const std::string dirty = run_once();
  ASSERT_FALSE(clean.empty() || dirty.empty());

  // A record without the field reads as "absent", and one that could not be read is parsed as an
  // empty object, so the comparison fails with a message instead of an exception.
  const auto stored_version = [&](const std::string& id) {
    const auto text = common::read_file(p.reports.path() / id / common::kRunRecord);
    EXPECT_TRUE(text.ok());
    return nlohmann::json::parse(text.ok() ? *text : "{}").value("project_version", std::string("absent"));
  };
  EXPECT_EQ(stored_version(clean), commit);
  const std::string digest = stored_version(dirty);
  // The prefix keeps a digest apart from a commit: 2 characters plus 16 of digest make 18.
  EXPECT_TRUE(digest.starts_with("c-") && digest.size() == 18) << digest;

  storage::Release release;
  release.id = "r1";
  release.runIds = {clean, dirty};
  auto summary = release::build_release_summary(*p.state.storage, release, {}, {}, "2026-01-01T00:00:00.000Z");
  ASSERT_TRUE(summary.ok());
  const std::string page = release::render_report_html(*summary);
  // Searching for the whole table cell rules out a match on the same characters inside some longer
  // text.
  EXPECT_NE(page.find("<td>" + commit + "</td>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td>" + digest + "</td>"), std::string::npos) << page;
}

TEST(WorkflowRun, ARunWhoseRecordCannotBeWrittenEndsWithTheReason) {
  Project p;
  // The fault names the report folder with its closing slash, so it is aimed at what is written
  // inside it.
  common::set_write_fault(common::WriteFault{p.reports.path().string() + "/", 0});
  auto result = runs::run_workflow_blocking(p.state, std::nullopt, {}, std::string("w"), std::string("W"), 0u);
  // Cleared before the first assertion, because ASSERT leaves the test at once and the fault would
  // stay on for the tests that follow.
  common::set_write_fault(std::nullopt);
  ASSERT_FALSE(result.ok());
  // The blocking run only returns the error; set_outcome is what turns it into the state a
  // dashboard shows.
  runs::set_outcome(p.state, result, std::string("W"));
  // Kept in a local copy because get_if returns a pointer into the variant it is given.
  const auto state = p.state.run_state.get();
  const auto* error = std::get_if<dashboard::RunError>(&state);
  ASSERT_NE(error, nullptr);
  EXPECT_TRUE(error->message.starts_with("Failed to save run.json: ")) << error->message;
  EXPECT_NE(error->message.find("No space left on device"), std::string::npos) << error->message;
}

// A stand-in executor in process: each step "runs" by writing the report it was handed,
// and the executor counts what it was asked to do.
class ScriptedExecutor : public executor::RunExecutor {
 public:
  // The counter belongs to the test and is only pointed to, so it must outlive the executor. It
  // also stays readable after the run has destroyed the executor.
  explicit ScriptedExecutor(std::vector<std::string> reports, int* disposed)
      : reports_(std::move(reports)), disposed_(disposed) {}
  // Naming a version here means the run records this one and does not take it from the project
  // folder.
  std::optional<std::string> code_version() const override { return std::string("v-test"); }
  std::optional<std::vector<std::string>> baked_pre_script() const override { return std::nullopt; }
  common::Result<executor::Outcome> run_step(const executor::TaskSpec& spec, const fs::path&,
                                             const executor::LineFn& on_line) const override {
    // Steps take the reports in order. One step more than there are reports throws out_of_range,
    // so an extra call cannot go unnoticed.
    const std::string& body = reports_.at(next_++);
    // The run tells a step where to put its report through this variable, and `at` throws if the
    // variable was not passed.
    test_support::write_file(spec.env.at("PLAYWRIGHT_JSON_OUTPUT_NAME"), body);
    on_line("ran step " + std::to_string(next_));
    // A plain text search that relies on report_of writing no space after the colon. A report with
    // no unexpected results gives exit code 0 and success, any other gives 1 and failure.
    const bool failed = body.find("\"unexpected\":0") == std::string::npos;
    return executor::Outcome{failed ? 1 : 0, !failed};
  }
  void dispose() const override { ++*disposed_; }

 private:
  std::vector<std::string> reports_;
  // Mutable because run_step is const in the interface while the position has to move on with each
  // step.
  mutable std::size_t next_ = 0;
  int* disposed_;
};

// The smallest report the run can add up: no suites, just totals. Only the two counts differ
// between steps.
std::string report_of(int expected, int unexpected) {
  return "{\"config\":{},\"suites\":[],\"errors\":[],\"stats\":{\"startTime\":\"2026-01-01T00:00:00.000Z\","
         "\"duration\":5,\"expected\":" +
         std::to_string(expected) + ",\"skipped\":0,\"unexpected\":" + std::to_string(unexpected) + ",\"flaky\":0}}";
}

TEST(WorkflowRun, StepsRunThroughTheExecutorTheStateHandsIn) {
  struct Case {
    std::vector<std::string> reports;
    bool stop_on_failure;
    std::size_t recorded_steps;
    bool passed;
    unsigned unexpected;
  };
  // The first case passes both steps. The second fails at step one and never asks for the second
  // report, so only 1 is counted. The third goes on and adds 1 + 2 = 3.
  const std::vector<Case> cases = {
      {{report_of(2, 0), report_of(3, 0)}, true, 2, true, 0},
      {{report_of(1, 1), report_of(3, 0)}, true, 1, false, 1},   // stops after the failing step
      {{report_of(1, 1), report_of(3, 2)}, false, 2, false, 3},  // goes on and adds the counts
  };
  for (const auto& c : cases) {
    // A fresh project for each case, so neither settings nor recorded runs carry over to the next.
    Project p;
    auto doc = config::settings().load_velmora(p.project.dir());
    config::Workflow w;
    w.id = "w";
    w.stop_on_failure = c.stop_on_failure;
    doc.workflows = {w};
    ASSERT_TRUE(config::settings().save_velmora(p.project.dir(), doc).ok());
    int disposed = 0;
    // The hook holds references to this case and its counter, so it may be called only within this
    // turn of the loop.
    p.state.run_tools.executor_for =
        [&](const fs::path&, const fs::path&,
            const container::SetupLog& log) -> common::Result<std::unique_ptr<executor::RunExecutor>> {
      // Setup lines are written before any step runs, so this one must open the run's log.
      log("scripted executor ready");
      return std::unique_ptr<executor::RunExecutor>(std::make_unique<ScriptedExecutor>(c.reports, &disposed));
    };
    const std::vector<config::WorkflowStep> steps = {{"playwright.config.js", "a", std::nullopt, std::nullopt},
                                                     {"playwright.config.js", "b", std::nullopt, std::nullopt}};
    auto result =
        runs::run_workflow_blocking(p.state, std::nullopt, steps, std::string("w"), std::nullopt, std::nullopt);
    ASSERT_TRUE(result.ok()) << result.error().to_string();
    ASSERT_TRUE(result->run_id);
    EXPECT_EQ(result->passed, c.passed);
    // Exactly one dispose for the run, whether it went through both steps or stopped after the
    // first.
    EXPECT_EQ(disposed, 1);
    EXPECT_EQ(result->log.rfind("scripted executor ready\n", 0), 0u) << result->log;
    auto stored = p.state.storage->load_steps(*result->run_id);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(stored->size(), c.recorded_steps);
    auto run = p.state.storage->load_run(*result->run_id);
    ASSERT_TRUE(run.ok() && *run);
    EXPECT_EQ((*run)->report.stats.unexpected, c.unexpected);
    EXPECT_EQ((*run)->project_version, std::optional<std::string>("v-test"));
  }
}

// The executor is made before anything is recorded, so a failure there comes back as an error with
// its own text and leaves no half-made run to be listed.
TEST(WorkflowRun, AnExecutorThatCannotBeMadeLeavesNoRunFolder) {
  Project p;
  p.state.run_tools.executor_for = [](const fs::path&, const fs::path&, const container::SetupLog&)
      -> common::Result<std::unique_ptr<executor::RunExecutor>> { return common::Error("no engine here"); };
  const std::vector<config::WorkflowStep> steps = {{"playwright.config.js", "a", std::nullopt, std::nullopt}};
  auto result = runs::run_workflow_blocking(p.state, std::nullopt, steps, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().headline(), "no engine here");
  // The folder of running marks is the one directory that may exist here; plain files are not
  // looked at.
  const fs::path marks = common::running_dir(p.reports.path());
  for (const auto& entry : fs::directory_iterator(p.reports.path())) {
    EXPECT_TRUE(!entry.is_directory() || entry.path() == marks) << entry.path();
  }
}

}  // namespace

TEST(WorkflowRun, AStepsSuitesOutliveTheStepReportTheyCameFrom) {
  // Each step's report is read from its own text and dropped once added: the run's report
  // keeps what it took from them.
  const auto step_text = [](const std::string& title) {
    // The titles and the tag are long on purpose: short strings are often stored inside the string
    // object, while these need memory of their own, so a report that still pointed into a dropped
    // text would be more likely to show it.
    return R"({"suites":[{"title":"a suite title long enough to be kept apart","file":"tests/a.spec.ts","specs":[)"
           R"({"title":")" +
           title +
           R"(","ok":true,"tags":["@smoke-with-a-long-tag-name"],"tests":[{"expectedStatus":"passed",)"
           R"("projectName":"chromium","status":"expected","results":[{"status":"passed","duration":5}]}]}]}],)"
           R"("stats":{"startTime":"2025-01-01T10:00:00.000Z","duration":5,"expected":1,"unexpected":0,)"
           R"("flaky":0,"skipped":0}})";
  };
  // Starts empty; the first added report has to create it and later ones extend it.
  std::optional<report::Report> run;
  for (const std::string title : {"the first step's spec with a long title", "the second step's spec, also long"}) {
    // The text is a temporary that is gone after this line, and the parsed report is moved away
    // and destroyed at the end of each turn.
    auto step = report::read_report(step_text(title));
    ASSERT_TRUE(step.ok()) << step.error().to_string();
    runs::add_step_report(run, std::move(step).value());
  }
  auto third = report::read_report(step_text("the third step's spec, read and dropped"));
  ASSERT_TRUE(third.ok());
  runs::add_step_report(run, std::move(third).value());
  ASSERT_TRUE(run.has_value());
  ASSERT_EQ(run->suites.size(), 3u);
  EXPECT_EQ(run->suites[1].specs[0].title, std::string("the second step's spec, also long"));
  EXPECT_EQ(run->suites[2].specs[0].tags[0], std::string("@smoke-with-a-long-tag-name"));
  // Each step reports one expected test, so three steps add up to 3.
  EXPECT_EQ(run->stats.expected, 3u);
  // A copy must write out the same as the original, so it has to carry the suites taken from every
  // step.
  const report::Report copy = *run;
  EXPECT_EQ(report::to_compact(*run), report::to_compact(copy));
}
