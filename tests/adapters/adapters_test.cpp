// Runtime detection, the choice of a project's adapter, and the Node adapter's dependency
// check and installer (fake npm and bun first on PATH).
#include "adapters/adapters.h"

#include <gtest/gtest.h>

#include "adapters/node.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "runner/test_command.h"
#include "support/fake_program.h"
#include "support/fixture_projects.h"
#include "support/line_log.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;

using Lines = test_support::LineLog;

// Loads the whole document and changes one field before saving, so the project's other settings
// survive. ASSERT_TRUE needs a function returning void, and a failure in here leaves only this
// helper: the calling test goes on with the old manager.
void set_package_manager(const fs::path& project, const std::string& manager) {
  auto doc = config::settings().load_velmora(project);
  doc.project_settings.package_manager = manager;
  ASSERT_TRUE(config::settings().save_velmora(project, doc).ok());
}

// The markers are written empty, so their presence decides and not their content. A project
// holding package.json, pyproject.toml and conftest.py is "node", because package.json outranks
// the Python markers. setup.cfg and tox.ini are no markers: with only those and a README the
// answer is nullopt, the same as for an empty folder.
TEST(DetectRuntime, TheFirstMarkerFoundDecides) {
  struct Case {
    std::vector<std::string> files;
    std::optional<std::string> runtime;
  };
  const Case cases[] = {
      {{"package.json"}, "node"},
      {{"pyproject.toml"}, "python"},
      {{"requirements.txt"}, "python"},
      {{"pytest.ini"}, "python"},
      {{"conftest.py"}, "python"},
      {{"package.json", "pyproject.toml", "conftest.py"}, "node"},
      {{"setup.cfg", "tox.ini", "README.md"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::TempDir dir;
    for (const auto& f : c.files) write_file(dir / f, "");
    EXPECT_EQ(adapters::detect_runtime(dir.path()), c.runtime) << ::testing::PrintToString(c.files);
  }
  // What counts is whether the path exists once links are followed. A folder named conftest.py is
  // enough for "python", while a package.json link whose target is missing counts as absent. A
  // check for regular files would break the first case, and one that looks at the link itself
  // would break the second.
  test_support::TempDir folder_marker;
  fs::create_directory(folder_marker / "conftest.py");
  EXPECT_EQ(adapters::detect_runtime(folder_marker.path()), "python");
  test_support::TempDir dangling;
  fs::create_symlink(dangling / "nowhere", dangling / "package.json");
  EXPECT_EQ(adapters::detect_runtime(dangling.path()), std::nullopt);
}

// The stored name is compared as it stands, without trimming or folding case, so "Python" and
// "python " both end at the Node adapter, as do an empty and an unset runtime. No package manager
// is set in these projects, which is why the Node label is "npm ci" in each of those rows.
TEST(AdapterForProject, OnlyTheExactNamePythonChoosesPython) {
  struct Case {
    std::optional<std::string> runtime;
    std::string chosen;
  };
  const Case cases[] = {{std::nullopt, "node"}, {"python", "python"}, {"Python", "node"},
                        {"python ", "node"},    {"", "node"},         {"node", "node"}};
  for (const auto& c : cases) {
    test_support::TempDir project;
    if (c.runtime) test_support::set_runtime(project.path(), *c.runtime);
    const auto adapter = adapters::adapter_for_project(project.path());
    EXPECT_EQ(config::runtime_name(adapter->runtime()), c.chosen) << c.runtime.value_or("(unset)");
    EXPECT_EQ(adapter->dependency_install_label(project.path()), c.chosen == "python" ? "pip install" : "npm ci");
  }
}

// The project is built up one step at a time because the check stops at the first thing lacking:
// package.json first, then the installed package. Each step removes one reason and exposes the
// next message, so the order of the writes matters.
TEST(NodeAdapter, DependencyErrorSaysWhatToInstall) {
  const adapters::NodeAdapter node;
  test_support::TempDir project;
  EXPECT_EQ(node.dependency_error(project.path()),
            "No package.json in '" + project.path().string() + "'. Create one with @playwright/test as a dependency.");

  write_file(project / "package.json", "{}");
  EXPECT_EQ(node.dependency_error(project.path()),
            "@playwright/test is not installed. Install the dependencies from Settings \u2192 System \u2192 "
            "\"Install dependencies (npm ci)\".");
  // The button name quoted inside the message must follow the project's manager, or it would send
  // the reader to a label that is not shown. Switching to bun changes both together.
  set_package_manager(project.path(), "bun");
  EXPECT_EQ(node.dependency_install_label(project.path()), "bun install");
  EXPECT_EQ(node.dependency_error(project.path()),
            "@playwright/test is not installed. Install the dependencies from Settings \u2192 System \u2192 "
            "\"Install dependencies (bun install)\".");

  // An empty package folder is enough to count as installed. It has no package.json to name a
  // lowest Node version, so the version check has nothing to compare and stays silent.
  fs::create_directories(project / "node_modules/@playwright/test");
  EXPECT_EQ(node.dependency_error(project.path()), std::nullopt);
}

// The installed @playwright/test names the lowest Node it runs on; a `node` on PATH below it
// would refuse to start the tests, so the check says so with both versions.
TEST(NodeAdapter, DependencyErrorNamesANodeOlderThanPlaywrightNeeds) {
  struct Case {
    std::string engines, node;
    bool refused;
  };
  // Only a plain lower bound can refuse. v20.0.9 fails ">=20.1" because the majors are equal and
  // minor 0 is below 1, whereas v20.0.0 meets ">=20" exactly. A compound range such as "^18 ||
  // >=20" is not judged, so even v16 passes, and neither is a version that cannot be read.
  const Case cases[] = {
      {">=20", "v18.19.0", true},       {">= 18.0.0", "v18.19.0", false}, {">=20", "v20.0.0", false},
      {">=20.1", "v20.0.9", true},      {">=18", "v22.1.0", false},       {"^18 || >=20", "v16.0.0", false},
      {">=20", "not a version", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engines + " / " + c.node);
    test_support::TempDir project;
    write_file(project / "package.json", "{}");
    write_file(project / "node_modules/@playwright/test/package.json",
               R"({"version":"1.66.0","engines":{"node":")" + c.engines + R"("}})");
    test_support::FakeProgram node("node");
    node.answer(c.node + "\n");
    const auto problem = adapters::NodeAdapter().dependency_error(project.path());
    if (!c.refused) {
      EXPECT_EQ(problem, std::nullopt);
      continue;
    }
    // substr(2) drops the ">=", so ">=20.1" appears in the message as "20.1". This fits the
    // refused rows because they have no space after the sign; a new refused row written like ">=
    // 18.0.0" would leave an extra space in the expected text.
    EXPECT_EQ(problem, "@playwright/test 1.66.0 needs Node.js " + c.engines.substr(2) +
                           " or later, and the server's node is " + c.node +
                           ". Put a newer Node.js first on the server's PATH, then restart ombrix.");
    // A container run brings its image's Node.
    test_support::ScopedEnv container("OMBRIX_EXECUTOR", "container");
    EXPECT_EQ(adapters::NodeAdapter().dependency_error(project.path()), std::nullopt);
  }
}

TEST(NodeAdapter, InstallUsesTheLockfileOrSaysWhyNot) {
  struct Case {
    std::string manager;
    std::vector<std::string> files;
    std::string program;
    std::vector<std::string> args;
    std::string first_line;
  };
  // A lockfile helps only the manager it belongs to: bun.lockb does nothing for npm, and
  // package-lock.json does nothing for bun. Without its own lockfile a manager falls back to a
  // plain install and says so first. "yarn" is handled as npm, so its row expects the npm
  // fallback.
  const Case cases[] = {
      {"npm", {"package-lock.json"}, "npm", {"ci"}, "Running npm ci...\n"},
      {"npm",
       {},
       "npm",
       {"install"},
       "No package-lock.json - falling back to npm install (npm ci requires a lockfile).\n"},
      {"yarn",
       {"bun.lockb"},
       "npm",
       {"install"},
       "No package-lock.json - falling back to npm install (npm ci requires a lockfile).\n"},
      {"bun", {"bun.lockb"}, "bun", {"install", "--frozen-lockfile"}, "Running bun install --frozen-lockfile...\n"},
      {"bun", {"bun.lock"}, "bun", {"install", "--frozen-lockfile"}, "Running bun install --frozen-lockfile...\n"},
      {"bun",
       {"package-lock.json"},
       "bun",
       {"install"},
       "No bun.lock - falling back to bun install (--frozen-lockfile requires a lockfile).\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manager + " " + ::testing::PrintToString(c.files));
    test_support::TempDir project;
    for (const auto& f : c.files) write_file(project / f, "");
    set_package_manager(project.path(), c.manager);
    // Both fakes are put in place although one is expected to run. A wrong choice is then caught
    // by ran() instead of starting a real installer on the machine. Only the expected one is given
    // output, and it must arrive after the adapter's own notice.
    test_support::FakeProgram npm("npm"), bun("bun");
    (c.program == "npm" ? npm : bun).answer("added 3 packages\n");
    Lines lines;
    ASSERT_TRUE(adapters::NodeAdapter().install_dependencies(project.path(), lines.fn()).ok());
    EXPECT_EQ(lines.lines, (std::vector<std::string>{c.first_line, "added 3 packages\n"}));
    const auto& ran = c.program == "npm" ? npm : bun;
    EXPECT_EQ(ran.argv(), c.args);
    EXPECT_FALSE((c.program == "npm" ? bun : npm).ran());
  }

  // The lockfile is there so that the command is "npm ci", which the error then names. A failing
  // exit puts the program's output into the error, without its last line break.
  test_support::TempDir failing;
  write_file(failing / "package-lock.json", "");
  test_support::FakeProgram npm("npm");
  npm.answer("npm ERR! missing lockfile entry\n", 1);
  Lines lines;
  const auto failed = adapters::NodeAdapter().install_dependencies(failing.path(), lines.fn());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "npm ci exited 1:\nnpm ERR! missing lockfile entry");
}

TEST(NodeAdapter, ForwardsToTheRunner) {
  const adapters::NodeAdapter node;
  test_support::TempDir project;
  write_file(project / "playwright.config.ts", "export default { projects: [{ name: 'chromium' }] };");
  write_file(project / "other.config.ts", "");
  EXPECT_EQ(node.list_configs(project.path()), std::vector<std::string>{"playwright.config.ts"});
  EXPECT_EQ(node.list_projects(project.path(), "playwright.config.ts"), std::vector<std::string>{"chromium"});
  runner::RunConfig config;
  config.project_dir = project.path();
  config.out_dir = project / "out";
  config.grep = "login";
  const auto [spec, report] = node.build_command(config);
  const auto [expected, expected_report] = runner::build_test_command(config);
  EXPECT_EQ(spec.args, expected.args);
  EXPECT_EQ(report, expected_report);
  EXPECT_EQ(node.parse_report(project / "none.json"), std::nullopt);
}

}  // namespace
