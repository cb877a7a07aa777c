// The Python runtime: the adapter of pytest projects (pytest with the Playwright
// plug-in), the pytest commands of a step, and lookups in a project's virtual
// environment that the pre-run script rules share.
//
// A project's virtual environment is ".venv", else "venv", directly in the project
// folder; programs are looked up in the POSIX layout ("bin/<name>") and the Windows one
// ("Scripts/<name>.exe"), modules in every "lib/*/site-packages" and in
// "Lib/site-packages". The step's JUnit XML report is `<out_dir>/.pytest-junit.xml`.
//
// Without an environment the interpreter is "python" when a folder of PATH holds it, else
// "python3". Stateless; lookups answer nothing or false on any file-system error; building
// a command never fails (a missing program only changes which one is named). Any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapters/runtime_adapter.h"
#include "report/flat_report.h"

namespace adapters {

using executor::TaskSpec;

inline constexpr std::string_view kJunitReportName = ".pytest-junit.xml";
inline constexpr std::string_view kPytestMissing =
    "pytest is not installed. Install the dependencies from Settings \u2192 System \u2192 "
    "\"Install dependencies (pip install)\".";
inline constexpr std::string_view kNoInterpreter =
    "No Python interpreter found (tried 'python3' and 'python'). Install Python 3 and make sure it "
    "is on PATH, then try again.";
inline constexpr std::string_view kVenvLeftBehind =
    "The .venv/ folder this install created was left in the project; delete it to run with the "
    "system's pytest again.";
// How long one interpreter check may take before it counts as failed.
inline constexpr std::chrono::seconds kCheckLimit{60};

// The first of .venv/bin/<name>, .venv/Scripts/<name>.exe, venv/bin/<name>,
// venv/Scripts/<name>.exe that exists (links followed, files and folders alike).
std::optional<std::filesystem::path> venv_bin(const std::filesystem::path& project, std::string_view name);

// Whether the environment holds the module's top-level name (the part before the first
// ".") as an entry or as "<name>.py" in one of its site-packages folders, ".venv" searched
// before "venv". A top-level name that is empty or holds a path separator names nothing.
bool venv_has_module(const std::filesystem::path& project, std::string_view module);

// Whether the program starts in `cwd` and exits with code 0 (standard input on the null
// device, its output discarded). One that has not ended after kCheckLimit is killed and
// counts as failed.
bool command_succeeds(std::string_view program, const std::vector<std::string>& args, const std::filesystem::path& cwd);

// pytest in the environment, else `<python> -m pytest --version` succeeding with the
// environment's python (or "python" when PATH has it, else "python3").
bool pytest_available(const std::filesystem::path& project);

// The step's pytest command and its JUnit report path.
std::pair<TaskSpec, std::filesystem::path> build_pytest_command(const runner::RunConfig& config);
// The same command without its report options, listing the tests only.
TaskSpec build_pytest_collect_command(const runner::RunConfig& config);

class PythonAdapter final : public RuntimeAdapter {
 public:
  config::Runtime runtime() const override { return config::Runtime::kPython; }
  // Those of pytest.ini, pyproject.toml, tox.ini, setup.cfg, conftest.py that exist.
  std::vector<std::string> list_configs(const std::filesystem::path& project) const override;
  // "chromium", "firefox", "webkit", whatever the arguments.
  std::vector<std::string> list_projects(const std::filesystem::path& project, std::string_view config) const override;
  std::pair<TaskSpec, std::filesystem::path> build_command(const runner::RunConfig& config) const override;
  // Reads the JUnit file as UTF-8 (nothing, and nothing deleted, when that fails), deletes
  // it, and converts it when it holds "<testsuite".
  std::optional<report::Report> parse_report(const std::filesystem::path& path) const override;
  // The same report in its flat form, the file read in pieces and never held whole.
  std::optional<report::FlatReport> parse_report_flat(const std::filesystem::path& path) const;
  std::optional<std::string> dependency_error(const std::filesystem::path& project) const override;
  // Creates ".venv" when missing, installs requirements.txt, else the project itself
  // (pyproject.toml, editable), else pytest-playwright, then checks that pytest runs.
  common::Status install_dependencies(const std::filesystem::path& project,
                                      const executor::LineFn& on_line) const override;
  std::string dependency_install_label(const std::filesystem::path&) const override { return "pip install"; }
  // `<python> -m playwright install` with the environment's python (or "python" when PATH
  // has it, else "python3").
  common::Status install_browsers(const std::filesystem::path& project, const executor::LineFn& on_line) const override;
};

}  // namespace adapters
