// The capabilities answer over a real project folder and real git: what it keeps between
// requests follows the folder when a repository appears or goes around it.
#include "dashboard/info_routes.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "dashboard/app_state.h"
#include "dashboard/host_facts.h"
#include "net/http_test_support.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::run_command;
using test_support::TempDir;

TEST(Capabilities, RepositoryAroundTheProjectIsFollowed) {
  // The tool probes are not what this checks (and may take seconds on a loaded machine).
  dashboard::HostFacts& facts = dashboard::host_facts();
  const dashboard::HostFacts real = facts;
  facts.java_available = facts.bun_available = facts.allure_available = [] { return false; };

  TempDir dir;
  dashboard::AppState state;
  state.project_dir = dir.path() / "outer" / "proj";
  fs::create_directories(state.project_dir);
  const auto beyond = [&] { return dashboard::capabilities_json(state)["git_repo_beyond_project"].get<bool>(); };
  const auto init = [](const fs::path& at) { ASSERT_EQ(run_command({"git", "init", "-q", at.string()}).status, 0); };

  struct Step {
    const char* what;
    std::function<void()> change;
    bool beyond;
  };
  const Step steps[] = {
      {"no repository", [] {}, false},
      {"a repository above the project", [&] { init(dir.path() / "outer"); }, true},
      {"the same, asked again", [] {}, true},
      {"the project becomes a repository of its own", [&] { init(state.project_dir); }, false},
      {"the project's repository removed", [&] { fs::remove_all(state.project_dir / ".git"); }, true},
      {"the outer repository removed", [&] { fs::remove_all(dir.path() / "outer" / ".git"); }, false},
  };
  for (const Step& step : steps) {
    step.change();
    EXPECT_EQ(beyond(), step.beyond) << step.what;
  }
  facts = real;
}

}  // namespace
