// The Python runtime: virtual-environment lookups, the exact pytest argv, the collect
// command, the JUnit report read-back, the dependency check and the installers (fake
// interpreters and pip first on PATH or inside the environment).
#include "adapters/python.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <functional>

#include <algorithm>

#include "support/fake_program.h"
#include "support/fixture_projects.h"
#include "support/line_log.h"

namespace {

namespace fs = std::filesystem;
using test_support::write_file;
using Args = std::vector<std::string>;

using Lines = test_support::LineLog;

// The mode is set separately because write_file alone leaves a file that a PATH search passes
// over, a difference the python3 test below relies on. The default script does nothing and
// succeeds.
void executable(const fs::path& path, const std::string& script = "#!/bin/sh\nexit 0\n") {
  write_file(path, script);
  ::chmod(path.c_str(), 0755);
}

// The output folder is only named, not created: the command builders just put its path into
// arguments.
runner::RunConfig step_in(const fs::path& project) {
  runner::RunConfig config;
  config.project_dir = project;
  config.out_dir = project / "out";
  return config;
}

// .venv is searched before venv, and in each both bin/<name> and Scripts/<name>.exe count. The
// search is for the program, not for the environment: in the third case .venv has a python but no
// pytest, so the lookup goes on to venv/bin/pytest. Scripts/pytest without .exe is no match.
TEST(PythonVenv, ProgramsComeFromDotVenvFirstInEitherLayout) {
  struct Case {
    std::vector<std::string> present;
    std::optional<std::string> found;
  };
  const Case cases[] = {
      {{".venv/bin/pytest", "venv/bin/pytest"}, ".venv/bin/pytest"},
      {{".venv/Scripts/pytest.exe", "venv/bin/pytest"}, ".venv/Scripts/pytest.exe"},
      {{".venv/bin/python", "venv/bin/pytest"}, "venv/bin/pytest"},
      {{"venv/Scripts/pytest.exe"}, "venv/Scripts/pytest.exe"},
      {{".venv/Scripts/pytest"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    test_support::TempDir project;
    // The files are empty and not executable, so the lookup goes by presence alone.
    for (const auto& p : c.present) write_file(project / p, "");
    const auto found = adapters::venv_bin(project.path(), "pytest");
    // The answer is the full path under the project, not the relative one of the table.
    EXPECT_EQ(found, c.found ? std::optional(project / *c.found) : std::nullopt) << ::testing::PrintToString(c.present);
  }
}

TEST(PythonVenv, ModulesAreFoundInAnySitePackages) {
  test_support::TempDir project;
  // A module counts as a folder, even an empty one like this, or as a single .py file like
  // pytest_html below. The three modules are spread over .venv and venv, over both layouts and
  // over two Python versions, so none of these may be fixed in the lookup.
  fs::create_directories(project / ".venv/lib/python3.11/site-packages/playwright");
  write_file(project / "venv/lib/python3.9/site-packages/pytest_html.py", "");
  write_file(project / "venv/Lib/site-packages/allure_pytest/__init__.py", "");
  const auto has = [&](const std::string& m) { return adapters::venv_has_module(project.path(), m); };
  EXPECT_TRUE(has("playwright"));
  // No sync_api exists under the folder: only the part before the first dot, playwright, is looked
  // up.
  EXPECT_TRUE(has("playwright.sync_api"));
  EXPECT_TRUE(has("pytest_html"));
  EXPECT_TRUE(has("allure_pytest"));
  // Names match whole. pytest_html is there, but it doesn't make pytest present.
  EXPECT_FALSE(has("pytest"));
  // Names that would reach outside site-packages name nothing.
  EXPECT_FALSE(has(""));
  // The part before the first dot is empty here, which leaves no module name to look up.
  EXPECT_FALSE(has(".hidden"));
  // Joining an absolute path to a folder with the / operator gives the absolute path itself, and
  // this one exists. Without a check of the name, the answer would be true.
  EXPECT_FALSE(has(project.path().string()));
  // Joined to site-packages, this leads back to that same folder, which exists, so a plain
  // existence test would say yes.
  EXPECT_FALSE(has("../site-packages"));
  // A backslash separates folders on Windows, so it is refused like a slash.
  EXPECT_FALSE(has("x\\y"));
}

// The program is chosen in three steps: the environment's pytest, else its python with -m pytest,
// else the interpreter on PATH with -m pytest. In the first case both programs exist and pytest
// wins, so no lead arguments are needed.
TEST(PytestCommand, ProgramFollowsTheVirtualEnvironment) {
  struct Case {
    std::vector<std::string> present;
    std::string program;  // relative to the project, or a bare name
    Args lead;
  };
  const Case cases[] = {
      {{".venv/bin/pytest", ".venv/bin/python"}, ".venv/bin/pytest", {}},
      {{".venv/bin/python"}, ".venv/bin/python", {"-m", "pytest"}},
      {{}, "python", {"-m", "pytest"}},
  };
  test_support::FakeProgram python("python");  // PATH has it; never run
  for (const auto& c : cases) {
    test_support::TempDir project;
    for (const auto& p : c.present) write_file(project / p, "");
    const auto config = step_in(project.path());
    const auto [spec, report] = adapters::build_pytest_command(config);
    // A program from the environment is given with its full path; one from PATH keeps its bare
    // name.
    EXPECT_EQ(spec.program, c.program == "python" ? "python" : (project / c.program).string());
    Args args = c.lead;
    // These four arguments follow the lead in every case. For the second one the whole list is -m
    // pytest --junitxml <out>/.pytest-junit.xml -o junit_family=xunit2.
    for (const std::string& a : {std::string("--junitxml"), (project / "out/.pytest-junit.xml").string(),
                                 std::string("-o"), std::string("junit_family=xunit2")}) {
      args.push_back(a);
    }
    EXPECT_EQ(spec.args, args);
    // The builder returns the report's path beside the command, and it has to be the one passed to
    // --junitxml, or the reader would look for a file that pytest never wrote.
    EXPECT_EQ(report, project / "out/.pytest-junit.xml");
    EXPECT_EQ(spec.cwd, project.path());
    EXPECT_EQ(spec.timeout, std::nullopt);
  }
}

TEST(PytestCommand, EveryStepOptionInItsPlace) {
  test_support::FakeProgram python("python");
  test_support::TempDir project;
  // The presence of this module is what adds the --html options. The environment has no programs,
  // so the interpreter still comes from PATH.
  write_file(project / ".venv/lib/python3.11/site-packages/pytest_html.py", "");
  auto config = step_in(project.path());
  config.config = "pytest.ini";
  // The list is split at commas, trimmed, and rid of empty entries: " chromium, ,firefox " leaves
  // two names, each passed with a --browser of its own.
  config.projects = " chromium, ,firefox ";
  // The outer spaces go first, then the pair of quotes around the expression; left in, the quotes
  // would become part of what -k gets.
  config.grep = "  'login and not slow' ";
  config.headed = true;
  // These come last and unchanged, so a path and an extra pytest option can be mixed.
  config.files = {"tests/test_login.py", "-x"};
  // LD_PRELOAD does not reach the command's environment, while the other three do.
  // ALLURE_RESULTS_DIR counts by being present, not by its value: empty as it is, it still yields
  // --alluredir with an empty argument. The given CI=false takes precedence over the default.
  config.env = {{"ALLURE_RESULTS_DIR", ""}, {"CI", "false"}, {"LD_PRELOAD", "/evil.so"}, {"BASE_URL", "http://x"}};
  config.workers = 4;  // not a pytest option
  const auto [spec, report] = adapters::build_pytest_command(config);
  const std::string out = (project / "out").string();
  EXPECT_EQ(spec.program, "python");
  // The whole list is compared, so the order is fixed too, and the worker count is shown to leave
  // no trace.
  EXPECT_EQ(spec.args, (Args{"-m",
                             "pytest",
                             "--junitxml",
                             out + "/.pytest-junit.xml",
                             "-o",
                             "junit_family=xunit2",
                             "-c",
                             "pytest.ini",
                             "--browser",
                             "chromium",
                             "--browser",
                             "firefox",
                             "-k",
                             "login and not slow",
                             "--headed",
                             "--alluredir",
                             "",
                             "--html",
                             out + "/html-report/index.html",
                             "--self-contained-html",
                             "tests/test_login.py",
                             "-x"}));
  EXPECT_EQ(spec.env, (std::unordered_map<std::string, std::string>{
                          {"CI", "false"}, {"ALLURE_RESULTS_DIR", ""}, {"BASE_URL", "http://x"}}));

  auto bare = step_in(project.path());
  // Only separators, so no names remain and no --browser may appear.
  bare.projects = ",,";
  // The variable's name is matched with its case: the lower-case spelling does not turn on
  // --alluredir.
  bare.env = {{"allure_results_dir", "/r"}};
  const auto [plain, plain_report] = adapters::build_pytest_command(bare);
  EXPECT_EQ(std::count(plain.args.begin(), plain.args.end(), "--browser"), 0);
  EXPECT_EQ(std::count(plain.args.begin(), plain.args.end(), "--alluredir"), 0);
  // CI is set to true when the configuration says nothing about it.
  EXPECT_EQ(plain.env.at("CI"), "true");
}

// Collecting has to list the tests a run would choose, so the config file, browser, expression and
// --headed stay. A listing has no results to report, so --junitxml, --html and --alluredir go,
// though the module and the variable that normally add the last two are both present.
TEST(PytestCommand, CollectKeepsTheSelectionAndDropsTheReports) {
  test_support::FakeProgram python("python");
  test_support::TempDir project;
  write_file(project / ".venv/lib/python3.11/site-packages/pytest_html/__init__.py", "");
  auto config = step_in(project.path());
  config.config = "pytest.ini";
  config.projects = "webkit";
  config.grep = "smoke";
  config.headed = true;
  config.env = {{"ALLURE_RESULTS_DIR", "/results"}};
  // The -o pairs are judged one by one: junit_family=legacy is dropped together with its -o, while
  // log_cli=true keeps its own.
  config.files = {"-o", "log_cli=true", "-o", "junit_family=legacy"};
  const auto spec = adapters::build_pytest_collect_command(config);
  EXPECT_EQ(spec.program, "python");
  EXPECT_EQ(spec.args, (Args{"-m", "pytest", "-c", "pytest.ini", "--browser", "webkit", "-k", "smoke", "--headed", "-o",
                             "log_cli=true", "--collect-only", "-q"}));
  EXPECT_EQ(spec.env.at("CI"), "true");
}

// A system with only "python3" (Debian): every command without an environment runs it, and
// the dependency check asks it.
TEST(PytestCommand, Python3WhenPathHasNoPython) {
  test_support::TempDir bin;
  // The script notes its arguments in a file beside itself, so the test can see both that it was
  // asked and what it was asked.
  executable(bin / "python3", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/asked\"\nexit 0\n");
  write_file(bin / "python", "");  // not executable: not what a PATH search starts
  // The system folders stay on PATH because the script above calls dirname.
  const test_support::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  // A python in either folder would be found after the temporary one and be chosen over python3,
  // so on such a machine the test can't show anything.
  ASSERT_FALSE(fs::exists("/usr/bin/python") || fs::exists("/bin/python")) << "this machine has a system python";
  test_support::TempDir project;
  const auto config = step_in(project.path());
  EXPECT_EQ(adapters::build_pytest_command(config).first.program, "python3");
  EXPECT_EQ(adapters::build_pytest_collect_command(config).program, "python3");
  const adapters::PythonAdapter python;
  EXPECT_EQ(python.dependency_error(project.path()), std::nullopt);
  EXPECT_EQ(test_support::read_file(bin / "asked"), "-m pytest --version\n");

  // The same file, now executable, changes the answer at once: the interpreter is looked up for
  // each command and not remembered.
  executable(bin / "python");
  EXPECT_EQ(adapters::build_pytest_command(config).first.program, "python");
}

TEST(PythonAdapter, ConfigsAndBrowsers) {
  const adapters::PythonAdapter python;
  test_support::TempDir project;
  write_file(project / "conftest.py", "");
  write_file(project / "pytest.ini", "");
  // The order is fixed by the adapter. conftest.py was written first and still comes after
  // pytest.ini.
  EXPECT_EQ(python.list_configs(project.path()), (Args{"pytest.ini", "conftest.py"}));
  write_file(project / "tox.ini", "");
  write_file(project / "setup.cfg", "");
  write_file(project / "pyproject.toml", "");
  EXPECT_EQ(python.list_configs(project.path()),
            (Args{"pytest.ini", "pyproject.toml", "tox.ini", "setup.cfg", "conftest.py"}));
  // The browsers are a fixed list. The config named here does not exist, and the answer is the
  // same.
  EXPECT_EQ(python.list_projects(project.path(), "anything"), (Args{"chromium", "firefox", "webkit"}));
  EXPECT_EQ(python.runtime(), config::Runtime::kPython);
}

// Both readings of the report file, the whole text and the flat one in pieces, take the
// same files and give the same tree.
TEST(PythonAdapter, TheJUnitReportIsReadOnceAndOnlyWhenItIsOne) {
  const adapters::PythonAdapter python;
  using Read = std::function<std::optional<report::Report>(const fs::path&)>;
  // Both readers are wrapped to take a path and give an optional report, so one set of checks
  // serves the two. The flat result is turned back into the tree form for that.
  const Read whole = [&](const fs::path& p) { return python.parse_report(p); };
  const Read flat = [&](const fs::path& p) -> std::optional<report::Report> {
    auto read = python.parse_report_flat(p);
    if (!read) return std::nullopt;
    return read->to_report();
  };
  // Past the first piece read: a character cut by the piece's end, then a tag or a bad byte.
  const std::string far = std::string(65535, ' ') + "\xC3\xA9 ";
  for (const Read* parse : {&whole, &flat}) {
    SCOPED_TRACE(parse == &whole ? "whole" : "flat");
    test_support::TempDir dir;
    EXPECT_EQ((*parse)(dir / "missing.xml"), std::nullopt);

    // Well-formed XML with another root gives no report, yet the file is used up. This differs
    // from broken UTF-8 below, where the file is left in place.
    write_file(dir / "not-junit.xml", "<?xml version=\"1.0\"?><results/>" + far);
    EXPECT_EQ((*parse)(dir / "not-junit.xml"), std::nullopt);
    EXPECT_FALSE(fs::exists(dir / "not-junit.xml"));

    // The first text has a byte that no UTF-8 sequence contains. The second ends inside a
    // three-byte character, with its last byte missing, which can only be noticed at the end of
    // the file. The third puts the bad byte beyond the first piece, where only a reader that
    // checks every piece meets it.
    for (const std::string& bad :
         {std::string("<testsuite>\xff</testsuite>"), "<testsuite>" + far + "\xE2\x82", "<testsuite>" + far + "\xff"}) {
      write_file(dir / "bad-utf8.xml", bad);
      EXPECT_EQ((*parse)(dir / "bad-utf8.xml"), std::nullopt);
      EXPECT_TRUE(fs::exists(dir / "bad-utf8.xml"));
    }

    const std::string cases =
        "<testcase classname=\"tests.test_a\" name=\"test_ok[chromium]\" time=\"0.5\"/>"
        "<testcase classname=\"tests.test_a\" name=\"test_bad\" time=\"0.1\"><failure message=\"boom\"/></testcase>"
        "</testsuite></testsuites>";
    // The three beginnings place the root differently. With far in front, the two bytes of the
    // accented letter sit at offsets 65535 and 65536, on either side of a 65536-byte boundary.
    // With 65531 spaces only "<test" fits before that boundary, so the root's tag itself is cut in
    // two. In each case the same report must come out.
    for (const std::string& before : {std::string(), far, std::string(65536 - 5, ' ')}) {
      write_file(dir / "r.xml",
                 before + "<testsuites><testsuite name=\"pytest\" timestamp=\"2025-01-02T03:04:05\">" + cases);
      const auto report = (*parse)(dir / "r.xml");
      ASSERT_TRUE(report.has_value());
      EXPECT_EQ(report->stats.expected, 1u);
      EXPECT_EQ(report->stats.unexpected, 1u);
      // The second testcase is test_bad; the message of its failure element becomes the first
      // error of its first result.
      EXPECT_EQ(report->suites.at(0).specs.at(1).tests.at(0).results.at(0).errors.at(0).message,
                std::optional<std::string>("boom"));
      // A report that was read is removed, so the next call finds nothing. Were it kept, a later
      // run that writes none could be given these old results.
      EXPECT_FALSE(fs::exists(dir / "r.xml"));
      EXPECT_EQ((*parse)(dir / "r.xml"), std::nullopt);
    }
  }
}

// A pytest program in the environment settles the question without starting anything. Otherwise an
// interpreter is run with -m pytest --version, and its exit code decides.
TEST(PythonAdapter, DependencyErrorAsksForPytest) {
  const adapters::PythonAdapter python;
  test_support::TempDir with_pytest;
  write_file(with_pytest / ".venv/bin/pytest", "");  // never run: its presence is enough
  EXPECT_EQ(python.dependency_error(with_pytest.path()), std::nullopt);

  test_support::TempDir bare;
  test_support::FakeProgram interpreter("python");
  // The message shown is a fixed one that tells the user what to do; the interpreter's own words
  // do not appear in it.
  interpreter.answer("", 1, "No module named pytest\n");
  EXPECT_EQ(python.dependency_error(bare.path()),
            "pytest is not installed. Install the dependencies from Settings \u2192 System \u2192 "
            "\"Install dependencies (pip install)\".");
  EXPECT_EQ(interpreter.argv(), (Args{"-m", "pytest", "--version"}));
  // The same project is asked again and now passes, so a failed check is not remembered.
  interpreter.answer("pytest 7.2.1\n", 0);
  EXPECT_EQ(python.dependency_error(bare.path()), std::nullopt);

  // The environment's own python is asked, not the one on PATH.
  test_support::TempDir venv;
  executable(venv / ".venv/bin/python", "#!/bin/sh\necho \"$@\" > \"$(dirname \"$0\")/asked\"\nexit 0\n");
  EXPECT_EQ(python.dependency_error(venv.path()), std::nullopt);
  // The fake on PATH would answer 0 as well, so success alone proves little. This file, written
  // beside the environment's python, shows which of the two was run.
  EXPECT_EQ(test_support::read_file(venv / ".venv/bin/asked"), "-m pytest --version\n");
}

// A fake interpreter whose `-m venv .venv` makes an environment holding a pip that
// records its arguments and, unless told otherwise, installs a pytest.
constexpr const char* kMakesVenv =
    "[ \"$1\" = -m ] && [ \"$2\" = pytest ] && exit 1\n"
    "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then\n"
    "  mkdir -p .venv/bin\n"
    "  printf '#!/bin/sh\\necho \"$*\" > \"$(dirname \"$0\")/pip-args\"\\n"
    "[ -f no-pytest ] || : > \"$(dirname \"$0\")/pytest\"\\n' > .venv/bin/pip\n"
    "  chmod 755 .venv/bin/pip\n"
    "fi\n";

// One source of dependencies is used, not all: requirements.txt comes before pyproject.toml, and
// pytest-playwright is the fallback when the project names nothing.
TEST(PythonAdapter, InstallMakesTheEnvironmentAndInstallsWhatTheProjectNames) {
  struct Case {
    std::vector<std::string> files;
    std::string pip_args, label;
  };
  const Case cases[] = {
      {{"requirements.txt", "pyproject.toml"}, "install -r requirements.txt", "requirements.txt"},
      {{"pyproject.toml"}, "install -e .", "pyproject.toml (editable)"},
      {{}, "install pytest-playwright", "pytest-playwright"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::TempDir project;
    for (const auto& f : c.files) write_file(project / f, "");
    // The script uses paths relative to its working folder, so both the interpreter and the pip it
    // writes have to run in the project. That pip leaves an empty pytest beside itself, and its
    // presence is what lets the final check pass, since this interpreter answers -m pytest with 1.
    test_support::FakeProgram python3("python3", kMakesVenv);
    Lines lines;
    const auto done = adapters::PythonAdapter().install_dependencies(project.path(), lines.fn());
    ASSERT_TRUE(done.ok()) << done.error().to_string();
    // The recorded arguments are those of the last run, so python3 is not called again after
    // making the environment.
    EXPECT_EQ(python3.argv(), (Args{"-m", "venv", ".venv"}));
    // The fake pip joins its arguments with spaces and echo adds the line end.
    EXPECT_EQ(test_support::read_file(project / ".venv/bin/pip-args"), c.pip_args + "\n");
    const std::vector<std::string> progress = {"No virtualenv found - creating .venv/ with python3...\n",
                                               "Installing dependencies from " + c.label + "...\n",
                                               "Dependencies installed.\n"};
    // Only the lines listed are compared, in their order, so other output between them does not
    // matter.
    EXPECT_EQ(lines.among(progress), progress);
  }
}

TEST(PythonAdapter, InstallFailuresStopWhereTheyHappen) {
  {  // Neither interpreter runs.
    test_support::TempDir project;
    test_support::FakeProgram python3("python3"), python("python");
    // 127 is what a shell gives for a command it can't find; here it stands for an interpreter
    // that doesn't start.
    python3.answer("", 127);
    python.answer("", 127);
    Lines lines;
    const auto done = adapters::PythonAdapter().install_dependencies(project.path(), lines.fn());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().to_string(),
              "No Python interpreter found (tried 'python3' and 'python'). Install Python 3 and make sure it is "
              "on PATH, then try again.");
    // Progress is first reported once an interpreter has been found, so this failure leaves the
    // log empty.
    EXPECT_TRUE(lines.lines.empty());
  }
  {  // Only "python" runs; it names itself; pip installs no pytest.
    test_support::TempDir project;
    // This file tells the fake pip to install no pytest. It still exits with 0, so the install has
    // to notice by itself that the goal was missed.
    write_file(project / "no-pytest", "");
    test_support::FakeProgram python3("python3"), python("python", kMakesVenv);
    python3.answer("", 127);
    Lines lines;
    const auto done = adapters::PythonAdapter().install_dependencies(project.path(), lines.fn());
    ASSERT_FALSE(done.ok());
    EXPECT_EQ(done.error().to_string(), "Set up a virtualenv in '" + project.path().string() +
                                            "' but pytest still isn't runnable. Check that the requirements "
                                            "include pytest-playwright.");
    // The line names the interpreter that worked, python, although python3 was tried first.
    EXPECT_EQ(lines.lines.front(), "No virtualenv found - creating .venv/ with python...\n");
    // The .venv it made stays, and the log's last line says how to get the system's pytest back.
    EXPECT_EQ(lines.lines.back(), std::string(adapters::kVenvLeftBehind) + "\n");
  }
  {  // The environment is made, then pip cannot reach the package index.
    test_support::TempDir project;
    // This interpreter makes an environment whose pip prints a message and exits with 1. The
    // failure comes after .venv exists, so there is something left behind to tell the user about.
    test_support::FakeProgram python3(
        "python3",
        "if [ \"$1\" = -m ] && [ \"$2\" = venv ]; then mkdir -p .venv/bin\n"
        "  printf '#!/bin/sh\\necho \"No matching distribution\"\\nexit 1\\n' > .venv/bin/pip\n"
        "  chmod 755 .venv/bin/pip; fi\n");
    Lines lines;
    const auto done = adapters::PythonAdapter().install_dependencies(project.path(), lines.fn());
    ASSERT_FALSE(done.ok());
    // A failed install does not take back the environment it made.
    EXPECT_TRUE(std::filesystem::exists(project / ".venv"));
    EXPECT_EQ(lines.lines.back(), std::string(adapters::kVenvLeftBehind) + "\n");
  }
  {  // An existing .venv is kept; a failing pip ends the install before its last line.
    test_support::TempDir project;
    // The environment holds nothing but a pip. That is enough for the install to use it instead of
    // making another.
    executable(project / ".venv/bin/pip", "#!/bin/sh\necho 'ERROR: no matching distribution'\nexit 1\n");
    test_support::FakeProgram python3("python3");
    Lines lines;
    const auto done = adapters::PythonAdapter().install_dependencies(project.path(), lines.fn());
    ASSERT_FALSE(done.ok());
    // The error is put together from the command with its full path, the exit code and the output,
    // whose last line end is cut off.
    EXPECT_EQ(done.error().to_string(), (project / ".venv/bin/pip").string() +
                                            " install pytest-playwright exited 1:\nERROR: no matching distribution");
    // The interpreter is probed even though .venv exists. Had an environment been made, the last
    // recorded arguments would be -m venv .venv.
    EXPECT_EQ(python3.argv(), (Args{"--version"}));  // no venv made
    EXPECT_EQ(lines.among({"Dependencies installed.\n"}), std::vector<std::string>{});
    // The line about a leftover environment is only for one this install made; here .venv belonged
    // to the project before.
    EXPECT_EQ(lines.among({std::string(adapters::kVenvLeftBehind) + "\n"}), std::vector<std::string>{});
  }
}

// The project has no environment, so the python on PATH is asked to run its playwright module.
TEST(PythonAdapter, BrowsersComeFromTheEnvironmentsPlaywright) {
  test_support::TempDir bare;
  test_support::FakeProgram python("python");
  Lines lines;
  ASSERT_TRUE(adapters::PythonAdapter().install_browsers(bare.path(), lines.fn()).ok());
  EXPECT_EQ(python.argv(), (Args{"-m", "playwright", "install"}));
  // The fake prints nothing, so an empty log shows that the installer adds no lines of its own.
  EXPECT_TRUE(lines.lines.empty());
}

}  // namespace
