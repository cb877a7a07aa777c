// The rules every start-up mode shares: the port rule, the directory rules and the
// printing of an error that ends start-up.
#include "cli/rules.h"

#include <gtest/gtest.h>

#include <map>

#include "common/env.h"
#include "config/paths.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

TEST(PortRule, TheLegacyVariableReplacesOnlyTheDefaultPort) {
  struct Case {
    std::uint16_t parsed;
    std::map<std::string, std::string> env;
    std::uint16_t port;
  };
  const Case cases[] = {
      {3000, {{"TRV_PORT", "8080"}}, 8080},
      {4000, {{"TRV_PORT", "8080"}}, 4000},
      {5000, {{"OMBRIX_PORT", "5000"}, {"TRV_PORT", "8080"}}, 5000},
      {3000, {{"OMBRIX_PORT", ""}, {"TRV_PORT", "8080"}}, 3000},  // present, any value
      {3000, {{"TRV_PORT", "+8080"}}, 8080},
      {3000, {{"TRV_PORT", "0008080"}}, 8080},
      {3000, {{"TRV_PORT", "0"}}, 0},
      {3000, {{"TRV_PORT", " 8080"}}, 3000},
      {3000, {{"TRV_PORT", "8080 "}}, 3000},
      {3000, {{"TRV_PORT", "-1"}}, 3000},
      {3000, {{"TRV_PORT", "+"}}, 3000},
      {3000, {{"TRV_PORT", "70000"}}, 3000},
      {3000, {{"TRV_PORT", ""}}, 3000},
      {3000, {}, 3000},
  };
  for (const auto& c : cases) {
    auto present = [&](std::string_view n) { return c.env.contains(std::string(n)); };
    auto lookup = [&](std::string_view n) -> std::optional<std::string> {
      // common::var's rule: the variable itself, else its legacy name.
      for (std::string_view name : {n, common::legacy_name(n).value_or("")}) {
        if (auto it = c.env.find(std::string(name)); it != c.env.end()) return it->second;
      }
      return std::nullopt;
    };
    const auto shown = c.env.empty() ? std::string("(none)") : c.env.begin()->first + "=" + c.env.begin()->second;
    EXPECT_EQ(cli::settle_port(c.parsed, present, lookup), c.port) << c.parsed << " " << shown;
  }
}

TEST(DirectoryRules, ProjectDirectoryFromOptionVariableSettingsOrHere) {
  ScopedEnv unset_new("OMBRIX_PROJECT_DIR", std::nullopt);
  ScopedEnv unset_old("TRV_PROJECT_DIR", std::nullopt);
  const fs::path here = fs::current_path();
  config::RunnerConfig settings;
  cli::Cli cli;
  EXPECT_EQ(cli::resolve_project_dir(cli, settings), config::node_resolve(here));
  settings.projects.push_back({.name = "shop", .path = "/srv/shop", .port = 3001});
  EXPECT_EQ(cli::resolve_project_dir(cli, settings), fs::path("/srv/shop"));
  {
    ScopedEnv legacy("TRV_PROJECT_DIR", "/srv/p");
    EXPECT_EQ(cli::resolve_project_dir(cli, settings), fs::path("/srv/p"));
    ScopedEnv empty_new("OMBRIX_PROJECT_DIR", "");  // set, even empty: wins
    EXPECT_EQ(cli::resolve_project_dir(cli, settings), config::node_resolve(here));
  }
  cli.project_dir = "./x/../y";
  EXPECT_EQ(cli::resolve_project_dir(cli, settings), config::node_resolve(here / "y"));
}

TEST(DirectoryRules, ReportDirectoryOfARegisteredProjectIsItsInstanceFolder) {
  ScopedEnv unset_new("OMBRIX_REPORT_DIR", std::nullopt);
  ScopedEnv unset_old("TRV_REPORT_DIR", std::nullopt);
  TempDir root, project;
  // The project's old history is adopted into its instance folder.
  fs::create_directories(project.path() / "run-history" / "2024-01-01_00-00-00");
  config::RunnerConfig settings;
  settings.projects.push_back({.name = "other", .path = "/srv/other", .port = 3001});
  settings.projects.push_back({.name = "My Shop", .path = project.path().string() + "//", .port = 3002});
  cli::Cli cli;
  const fs::path chosen = cli::resolve_report_dir(cli, project.path(), root.path(), settings);
  EXPECT_EQ(chosen, config::project_report_dir(root.path(), "My Shop"));
  EXPECT_TRUE(fs::exists(chosen / "2024-01-01_00-00-00"));

  TempDir unregistered;
  EXPECT_EQ(cli::resolve_report_dir(cli, unregistered.path(), root.path(), settings),
            unregistered.path() / "run-history");
  // The state root's own history is the instance folder that start-up moves it into.
  EXPECT_EQ(cli::resolve_report_dir(cli, root.path(), root.path(), {}), root.path() / ".ombrix-app" / "run-history");
  {
    ScopedEnv legacy("TRV_REPORT_DIR", "/srv/reports/./a");
    EXPECT_EQ(cli::resolve_report_dir(cli, project.path(), root.path(), settings), fs::path("/srv/reports/a"));
  }
  cli.report_dir = "/srv/given";
  EXPECT_EQ(cli::resolve_report_dir(cli, project.path(), root.path(), settings), fs::path("/srv/given"));
}

TEST(ErrorText, CausesFollowTheHeadlineNumberedWhenThereAreSeveral) {
  EXPECT_EQ(cli::error_text(common::Error("Address already in use")), "Error: Address already in use\n");
  EXPECT_EQ(cli::error_text(common::Error("denied").with_context("Failed to open x")),
            "Error: Failed to open x\n\nCaused by:\n    denied\n");
  EXPECT_EQ(cli::error_text(common::Error("denied").with_context("Failed to open x").with_context("Starting")),
            "Error: Starting\n\nCaused by:\n    0: Failed to open x\n    1: denied\n");
}

}  // namespace
