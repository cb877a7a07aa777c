// A container run that fails before its tests: the run state keeps the headline, and
// standard error says why under the run's slot id (docker's words, the refusal of a value
// the container's env file cannot carry), masked like everything the run shows.
#include "runs/run_body.h"

#include <gtest/gtest.h>

#include <functional>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "storage/storage.h"
#include "support/fake_docker.h"
#include "support/fake_program.h"
#include "support/fixture_projects.h"

namespace {

namespace fs = std::filesystem;

// Stands both in the project's .env file and in docker's reply, so that the reply contains a value
// the run has to mask.
constexpr std::string_view kSecret = "hunter2-in-env-file";

TEST(RunBody, AContainerRunThatFailsBeforeItsTestsSaysWhyOnStandardError) {
  struct Case {
    std::string name;
    // Prepares the fake docker for the case. The second case gives it no answers, as it must be
    // refused before docker is asked to create anything.
    std::function<void(test_support::FakeDocker&)> docker;
    std::vector<config::StepEnvVar> vars;
    std::vector<std::string> said;  // lines standard error must hold, in order
    std::size_t creates;
  };
  // The expected text of the first case ends just before the token, so the form of the mask is
  // left open. The second case names the variable but not its value.
  const std::vector<Case> cases = {
      {"create fails",
       [](test_support::FakeDocker& d) {
         // This reply ends its first line with a carriage return and a line feed, while the
         // expected output has the line feed alone: each line is printed anew under the run's id.
         d.answer("create",
                  "Unable to find image 'nosuch/image:1' locally\r\n"
                  "Error response from daemon: pull access denied for nosuch/image (token " +
                      std::string(kSecret) + ")\n",
                  125);
       },
       {},
       {"  run manual_7 failed: Failed to execute the python test command\n",
        "  run manual_7: docker create failed for image nosuch/image:1\n",
        "  run manual_7: Unable to find image 'nosuch/image:1' locally\n",
        "  run manual_7: Error response from daemon: pull access denied for nosuch/image (token "},
       1},
      {"a line break in a workflow variable",
       [](test_support::FakeDocker&) {},
       {config::StepEnvVar::of(config::StepEnvVarKind::kPlain, "NOTE", "one\ntwo")},
       {"  run manual_7 failed: Failed to execute the python test command\n",
        "  run manual_7: The value of NOTE holds a line break, which a container env file cannot carry; the step "
        "was not run\n"},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::PytestProject project;
    test_support::write_file(project.dir() / ".env", "TOKEN=" + std::string(kSecret) + "\n");
    auto doc = config::settings().load_velmora(project.dir());
    config::Workflow w;
    w.id = "w";
    w.name = "W";
    w.enabled = true;
    w.env_vars = c.vars;
    // The workflow has one step over the whole pytest project, and the same steps are handed to
    // the job below.
    w.steps = {{"pytest.ini", "__all__", std::nullopt, std::nullopt}};
    doc.workflows = {w};
    ASSERT_TRUE(config::settings().save_velmora(project.dir(), doc).ok());
    test_support::FakeDocker docker;
    c.docker(docker);
    test_support::ScopedEnv image("OMBRIX_RUNNER_IMAGE", "nosuch/image:1");
    test_support::TempDir reports;
    auto state = std::make_shared<dashboard::AppState>();
    state->project_dir = project.dir();
    state->report_dir = reports.path();
    // The false selects file storage, in a report folder apart from the project.
    state->storage = std::move(storage::create_storage(reports.path(), false)).value();

    dashboard::QueuedRun run;
    run.id = "manual_7";
    run.workflow = "w";
    // run_body takes over a run that has already been begun. The check on active_runs further down
    // shows that it also gives the slot back after a failure.
    state->begin_run(run);
    testing::internal::CaptureStderr();
    // Returns only when the run is over, so the captured text and the state are complete when they
    // are read.
    runs::run_body(state, runs::RunJob{run, w.steps, w.name, false});
    const std::string err = testing::internal::GetCapturedStderr();

    // Held in a local because get_if below returns a pointer into it.
    const auto shown = state->run_state.get();
    const auto* error = std::get_if<dashboard::RunError>(&shown);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->message, "Failed to execute the python test command");
    // Each search starts where the last hit ended. This enforces the order of the lines and still
    // allows other output between them.
    std::size_t at = 0;
    for (const auto& line : c.said) {
      const auto found = err.find(line, at);
      ASSERT_NE(found, std::string::npos) << "missing: " << line << "\nin:\n" << err;
      at = found + line.size();
    }
    // The whole output is searched, not just the expected lines.
    EXPECT_EQ(err.find(kSecret), std::string::npos) << err;
    // One call in the first case, and none in the second, where the step is refused beforehand.
    EXPECT_EQ(docker.count("create"), c.creates);
    EXPECT_TRUE(state->active_runs.get().empty());
    // A run that never reached its tests leaves no record in the storage, only the error in the
    // run state.
    auto stored = state->storage->load_run_summaries();
    ASSERT_TRUE(stored.ok());
    EXPECT_TRUE(stored->empty());
  }
}

}  // namespace
