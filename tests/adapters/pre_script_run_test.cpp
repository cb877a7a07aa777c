// Running the pre-run script through the run's executor: what starts, what streams, and
// the three messages of a refusal, a start failure and a failing exit.
#include "adapters/pre_script_run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "executor/local_process.h"
#include "support/fixture_projects.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

// gtest builds a new fixture for each test, so the project folder, the tools and the collected
// lines start fresh. Within one test lines_ keeps growing over several runs, and a test that
// compares it after each run has to clear it in between.
class PreScriptRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Prints its arguments and where it runs, then exits with the code in ./code (0 without).
    tool("gen",
         "#!/bin/sh\necho \"args: $*\"\necho \"cwd: $(pwd)\"\necho oops >&2\n"
         "exit \"$(cat code 2>/dev/null || echo 0)\"\n");
    // Ends by SIGKILL and so has no exit code to report. The playwright file next to it has no
    // execute bit, so it is found by the lookup but cannot be started.
    tool("dies", "#!/bin/sh\nkill -9 $$\n");
    write_file(project() / "node_modules/.bin/playwright", "#!/bin/sh\n");  // not executable
  }
  void tool(const std::string& name, const std::string& script) {
    write_file(project() / "node_modules/.bin" / name, script);
    ::chmod((project() / "node_modules/.bin" / name).c_str(), 0755);
  }
  common::Status run(const std::string& script, std::optional<std::string> config = std::nullopt,
                     std::string_view label = adapters::kPreScriptLabel) {
    return adapters::run_pre_script(
        project(), dir_ / "prescript-1", script, config, executor::LocalProcess(),
        [this](std::string_view line) {
          // The lock keeps the vector whole should lines come from more than one thread. The view
          // is copied into a string, since its text need not outlive the call. The tests read
          // lines_ without the lock, which relies on no callback coming after run() has returned.
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
        },
        label);
  }
  fs::path project() const { return dir_ / "project"; }

  test_support::TempDir dir_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(PreScriptRun, TheResolvedToolRunsInTheProjectWithItsOutputStreamed) {
  // gen writes to both stdout and stderr, and nothing fixes the order in which the two streams
  // arrive, so the lines are sorted before the comparison. The word npx is dropped and the config
  // is added at the end: "npx gen --fast" runs gen with "--fast --config playwright.config.ts".
  ASSERT_TRUE(run("npx gen --fast", "playwright.config.ts").ok());
  std::sort(lines_.begin(), lines_.end());
  EXPECT_EQ(lines_, (std::vector<std::string>{"args: --fast --config playwright.config.ts\n",
                                              "cwd: " + project().string() + "\n", "oops\n"}));
}

TEST_F(PreScriptRun, FailuresNameTheLabel) {
  struct Case {
    std::string script;
    std::string_view label;
    std::string code;  // written to ./code first, when not empty
    std::string message;
  };
  const std::string bin = (project() / "node_modules/.bin").string();
  // The wording tells how far the script got. "blocked" means a rule refused it and nothing was
  // started, "failed with exit code" means it ran, and "Failed to run" means the program was found
  // but could not be started. A death by signal puts "a signal" where the number would be.
  const Case cases[] = {
      {"npx gen; reboot", adapters::kPreScriptLabel, "",
       "Pre-script blocked: Pre-script may not contain shell operators (; & | $ ` ( ) { } < > % )."},
      {"npx missing", adapters::kPreScriptLabel, "",
       "Pre-script blocked: 'missing' is not installed in this project (node_modules/.bin). Install the "
       "project's dependencies first."},
      {"npx gen", adapters::kPreScriptLabel, "2", "Pre-script failed with exit code 2"},
      {"npx dies", adapters::kPreScriptLabel, "", "Pre-script failed with exit code a signal"},
      {std::string(adapters::kClearCacheLine), adapters::kClearCacheLabel, "",
       "Failed to run clear cache '" + bin + "/playwright': Failed to run '" + bin +
           "/playwright clear-cache': Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    if (!c.code.empty()) write_file(project() / "code", c.code);
    lines_.clear();
    const auto status = run(c.script, std::nullopt, c.label);
    // Removed again so that a code set for one row does not reach the next. fs::remove simply
    // returns false when the row wrote no file.
    fs::remove(project() / "code");
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().to_string(), c.message);
    // A refusal must come before the start, so not even a line of output may have been streamed.
    if (c.message.find(" blocked: ") != std::string::npos) {
      EXPECT_TRUE(lines_.empty());
    }
  }
}

// run() passes no runtime; the one saved in the project decides. The "npx gen" that runs in the
// Node tests is therefore refused here, although gen still lies in node_modules/.bin.
TEST_F(PreScriptRun, ThePythonRulesFollowTheProjectsRuntime) {
  test_support::set_runtime(project(), "python");
  const auto refused = run("npx gen");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "Pre-script blocked: This Python project has no virtualenv (.venv/venv). A pre-script may only run "
            "tools installed in the project's venv.");
  write_file(project() / ".venv/bin/python", "#!/bin/sh\necho \"python $*\"\n");
  ::chmod((project() / ".venv/bin/python").c_str(), 0755);
  // An empty package folder in site-packages is enough for the module to count as installed. The
  // script's python3 is carried out by .venv/bin/python, and the echoed arguments show that the
  // config "ignored.ts" is not added for Python.
  fs::create_directories(project() / ".venv/lib/python3.11/site-packages/gen_steps");
  ASSERT_TRUE(run("python3 -m gen_steps --all", "ignored.ts").ok());
  EXPECT_EQ(lines_, std::vector<std::string>{"python -m gen_steps --all\n"});
}

}  // namespace
