/*
 * Runs Python projects through pytest, preferring the tools of the project's own virtual
 * environment to those on PATH. venv_bin and interpreter_of make that choice for the checks, the
 * test command and the browser install. build_pytest_command writes the full command line, and the
 * collect variant is cut out of its result, so the two must change together. Reports are JUnit
 * files, deleted once read. Installing creates .venv when it is missing, fills it with pip and
 * then asks the same pytest check that dependency_error uses.
 */
#include "adapters/python.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "common/file_io.h"
#include "common/file_pieces.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "executor/capture.h"
#include "executor/env_policy.h"
#include "report/junit.h"
#include "runner/streaming.h"

namespace adapters {

using executor::TaskSpec;
using executor::text;
namespace {

namespace fs = std::filesystem;

// Searched in this order, so `.venv` wins when both folders hold the tool.
constexpr std::string_view kEnvFolders[] = {".venv", "venv"};

// Whether a directory of the server's PATH holds an executable `name` (what the spawn's
// PATH search would start). An empty entry is the working directory, as for the shell.
bool on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  // An unset PATH reads as one empty entry, which leaves the working directory as the only place
  // searched.
  std::string_view rest = path ? path : "";
  for (;;) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
    std::error_code ec;
    // Both tests are needed: a directory can also pass the X_OK check, where it means permission
    // to enter.
    if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return true;
    // Checked after the candidate, so the last entry, which has no colon behind it, is still
    // tried.
    if (colon == std::string_view::npos) return false;
    rest.remove_prefix(colon + 1);
  }
}

// The text of the environment's python, else "python" on PATH, else "python3" (systems
// such as Debian ship only that name).
std::string interpreter_of(const fs::path& project) {
  if (const auto python = venv_bin(project, "python")) return text(*python);
  return on_path("python") ? "python" : "python3";
}

// The candidates of one environment folder: each lib/<entry>/site-packages in listing
// order, then Lib/site-packages.
std::vector<fs::path> site_packages(const fs::path& env) {
  // These are places to look, not folders known to exist; the caller tests each file in them.
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(env / "lib", ec);
  // With the error code overloads a missing `lib` throws nothing; the loop is skipped and only the
  // last candidate remains.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    out.push_back(it->path() / "site-packages");
  }
  out.push_back(env / "Lib" / "site-packages");
  return out;
}

}  // namespace

std::optional<fs::path> venv_bin(const fs::path& project, std::string_view name) {
  const std::string exe = std::string(name) + ".exe";
  for (const auto folder : kEnvFolders) {
    // Both layouts of one folder are tried before the next folder, `bin` first and then `Scripts`
    // with the .exe name.
    for (const auto& candidate : {project / folder / "bin" / name, project / folder / "Scripts" / exe}) {
      if (common::exists(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

bool venv_has_module(const fs::path& project, std::string_view module) {
  // Only the top package is looked up: for `pytest_html.plugin` that is `pytest_html`, so a
  // missing submodule goes unnoticed here.
  const std::string_view top = module.substr(0, module.find('.'));
  // Such a name would reach outside site-packages instead of naming a module in it.
  if (top.empty() || top.find('/') != std::string_view::npos || top.find('\\') != std::string_view::npos) {
    return false;
  }
  const std::string file = std::string(top) + ".py";
  for (const auto folder : kEnvFolders) {
    for (const auto& candidate : site_packages(project / folder)) {
      // A module is either a package folder or a single .py file.
      if (common::exists(candidate / top) || common::exists(candidate / file)) return true;
    }
  }
  return false;
}

bool command_succeeds(std::string_view program, const std::vector<std::string>& args, const fs::path& cwd) {
  executor::Command command{std::string(program)};
  for (const auto& a : args) command.arg(a);
  command.current_dir(cwd);
  // The time limit keeps a hanging interpreter from blocking the caller. A failed start, a missing
  // exit status and an unsuccessful exit all give false.
  auto finished = executor::run_within(std::move(command), kCheckLimit);
  return finished.ok() && finished->status && finished->status->success();
}

bool pytest_available(const fs::path& project) {
  // An installed pytest program is accepted by its presence, without a start; only otherwise is
  // the interpreter asked to run the module.
  if (venv_bin(project, "pytest")) return true;
  return command_succeeds(interpreter_of(project), {"-m", "pytest", "--version"}, project);
}

std::pair<TaskSpec, fs::path> build_pytest_command(const runner::RunConfig& config) {
  const fs::path& project = config.project_dir;
  fs::path report = config.out_dir / kJunitReportName;

  const auto pytest = venv_bin(project, "pytest");
  // Gives either `.venv/bin/pytest ...` or `python -m pytest ...`; the options that follow are the
  // same for both.
  TaskSpec spec(pytest ? text(*pytest) : interpreter_of(project), project);
  if (!pytest) spec.add_args({"-m", "pytest"});
  spec.arg("--junitxml").arg(report);
  // build_pytest_collect_command recognises this pair by its "junit_family=" prefix and removes
  // it.
  spec.add_args({"-o", "junit_family=xunit2"});
  if (config.config) spec.arg("-c").arg(*config.config);
  if (config.projects) {
    std::string_view rest = *config.projects;
    // Each name becomes its own option and blank ones are skipped: "chromium, ,firefox" gives
    // `--browser chromium --browser firefox`.
    for (;;) {
      const auto comma = rest.find(',');
      const std::string_view browser = common::js_trim(rest.substr(0, comma));
      if (!browser.empty()) spec.arg("--browser").arg(browser);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (config.grep) spec.arg("-k").arg(runner::unquote_filter(*config.grep));
  if (config.headed) spec.arg("--headed");
  // The results folder is taken from the run's variables as given, before they are sanitized
  // below.
  if (const auto allure = config.env.find("ALLURE_RESULTS_DIR"); allure != config.env.end()) {
    spec.arg("--alluredir").arg(allure->second);
  }
  // pytest stops on options it does not know, so these are added only when the plugin that defines
  // them is found in the project's environment.
  if (venv_has_module(project, "pytest_html")) {
    spec.arg("--html").arg(config.out_dir / "html-report" / "index.html").arg("--self-contained-html");
  }
  spec.add_args(config.files);

  spec.add_env("CI", "true");
  spec.add_envs(executor::sanitize_run_env(config.env));
  return {std::move(spec), std::move(report)};
}

TaskSpec build_pytest_collect_command(const runner::RunConfig& config) {
  // Starting from the real command keeps the config, filter, browsers and files the same, so the
  // collected tests match those a run would select.
  TaskSpec full = build_pytest_command(config).first;
  std::vector<std::string> args;
  const auto& in = full.args;
  // For example `--junitxml r.xml -o junit_family=xunit2 -c pytest.ini tests` becomes `-c
  // pytest.ini tests --collect-only -q`.
  for (std::size_t i = 0; i < in.size(); ++i) {
    const std::string& a = in[i];
    if (a == "--junitxml" || a == "--alluredir" || a == "--html") {
      ++i;  // its value goes with it
      continue;
    }
    if (a == "--self-contained-html") continue;
    // Only the report's own `-o` setting goes; another one is kept. The bounds test comes first
    // because the next word is read.
    if (a == "-o" && i + 1 < in.size() && in[i + 1].rfind("junit_family=", 0) == 0) {
      ++i;
      continue;
    }
    args.push_back(a);
  }
  args.emplace_back("--collect-only");
  args.emplace_back("-q");
  // Replaced only after the loop, because `in` refers to this same vector.
  full.args = std::move(args);
  return full;
}

std::vector<std::string> PythonAdapter::list_configs(const fs::path& project) const {
  std::vector<std::string> out;
  for (const char* name : {"pytest.ini", "pyproject.toml", "tox.ini", "setup.cfg", "conftest.py"}) {
    if (common::exists(project / name)) out.emplace_back(name);
  }
  return out;
}

std::vector<std::string> PythonAdapter::list_projects(const fs::path&, std::string_view) const {
  // A fixed list, independent of the project and its config; the names are values that the
  // --browser option accepts.
  return {"chromium", "firefox", "webkit"};
}

std::pair<TaskSpec, fs::path> PythonAdapter::build_command(const runner::RunConfig& config) const {
  return build_pytest_command(config);
}

std::optional<report::Report> PythonAdapter::parse_report(const fs::path& path) const {
  auto bytes = common::read_file(path);
  // A file that is unreadable or not valid UTF-8 is left on disk, unlike one that merely lacks the
  // tag.
  if (!bytes.ok() || !common::is_valid(*bytes)) return std::nullopt;
  std::error_code ec;
  // Deleted before the content is judged, so the same report cannot be picked up again for a later
  // run. A failed delete is ignored.
  fs::remove(path, ec);
  if (bytes->find("<testsuite") == std::string::npos) return std::nullopt;
  return report::parse_junit_report(*bytes);
}

std::optional<report::FlatReport> PythonAdapter::parse_report_flat(const fs::path& path) const {
  // The checks of parse_report over the file read once in pieces, then the reading in a
  // second pass: neither holds the text whole.
  constexpr std::string_view kSuiteTag = "<testsuite";
  common::Utf8Check utf8;
  bool has_suite = false;
  std::string seam;  // the end of the piece before, where the tag may begin
  auto checked = common::read_file_in_pieces(path, [&](std::string_view piece) {
    // Fed before the early return below, since the encoding of the whole file must be checked even
    // after the tag was found.
    utf8.feed(piece);
    if (has_suite) return;
    // The tag has 10 characters, so up to 9 from each side of a border suffice: a piece ending in
    // "<test" and one starting with "suite" meet here.
    seam.append(piece.substr(0, kSuiteTag.size() - 1));
    has_suite = seam.find(kSuiteTag) != std::string::npos || piece.find(kSuiteTag) != std::string_view::npos;
    // The min keeps the start from wrapping below zero when a piece is shorter than 9 bytes.
    seam.assign(piece.substr(piece.size() - std::min(piece.size(), kSuiteTag.size() - 1)));
  });
  if (!checked.ok() || !utf8.valid()) return std::nullopt;
  const auto remove = [&] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  // As in parse_report, a readable file without a suite is deleted and gives no report.
  if (!has_suite) {
    remove();
    return std::nullopt;
  }
  report::JunitStream reader(common::time_text::TimePoint(common::time_text::Clock::now()));
  auto read = common::read_file_in_pieces(path, [&](std::string_view piece) { reader.feed(piece); });
  // Comes after the second pass, which still needs the file, and before the result is tested, so
  // it goes even when that pass failed.
  remove();
  if (!read.ok()) return std::nullopt;
  return reader.finish();
}

std::optional<std::string> PythonAdapter::dependency_error(const fs::path& project) const {
  if (pytest_available(project)) return std::nullopt;
  return std::string(kPytestMissing);
}

common::Status PythonAdapter::install_dependencies(const fs::path& project, const executor::LineFn& on_line) const {
  std::string interpreter;
  // Each name is tried by starting it, so one that is present but does not run is passed over.
  if (command_succeeds("python3", {"--version"}, project)) {
    interpreter = "python3";
  } else if (command_succeeds("python", {"--version"}, project)) {
    interpreter = "python";
  } else {
    return common::Error(std::string(kNoInterpreter));
  }

  // A .venv this install made and then could not finish would hide the system's pytest from
  // every later run: the log's last line says so and how to get back.
  bool made_venv = false;
  // Every failure after this point returns through here. The folder is looked for again because
  // the venv command may have failed before creating it.
  const auto failed = [&](common::Status status) {
    if (made_venv && common::exists(project / ".venv")) on_line(std::string(kVenvLeftBehind) + "\n");
    return status;
  };
  if (!common::exists(project / ".venv")) {
    on_line("No virtualenv found - creating .venv/ with " + interpreter + "...\n");
    // Set before the command runs, so a half-made folder is reported too.
    made_venv = true;
    auto created = runner::run_streaming(interpreter, {"-m", "venv", ".venv"}, project, on_line);
    if (!created.ok()) return failed(std::move(created));
  }

  std::vector<std::string> what;
  std::string label;
  // requirements.txt wins when both files exist; with neither, pytest-playwright alone is
  // installed.
  if (common::exists(project / "requirements.txt")) {
    what = {"install", "-r", "requirements.txt"};
    label = "requirements.txt";
  } else if (common::exists(project / "pyproject.toml")) {
    what = {"install", "-e", "."};
    label = "pyproject.toml (editable)";
  } else {
    what = {"install", "pytest-playwright"};
    label = "pytest-playwright";
  }
  on_line("Installing dependencies from " + label + "...\n");

  common::Status installed;
  // Without a pip program in the environment, pip runs as a module of the environment's python, or
  // of the interpreter found above when that is missing too.
  if (const auto pip = venv_bin(project, "pip")) {
    installed = runner::run_streaming(text(*pip), what, project, on_line);
  } else {
    const auto python = venv_bin(project, "python");
    std::vector<std::string> args = {"-m", "pip"};
    args.insert(args.end(), what.begin(), what.end());
    installed = runner::run_streaming(python ? text(*python) : interpreter, args, project, on_line);
  }
  if (!installed.ok()) return failed(std::move(installed));
  on_line("Dependencies installed.\n");

  // A successful pip run does not prove that pytest is there, since requirements.txt may not list
  // it, so the check is made again.
  if (pytest_available(project)) return common::ok_status();
  return failed(common::Error("Set up a virtualenv in '" + text(project) +
                              "' but pytest still isn't runnable. Check that the requirements include "
                              "pytest-playwright."));
}

common::Status PythonAdapter::install_browsers(const fs::path& project, const executor::LineFn& on_line) const {
  // Using the environment's python when there is one means that its own playwright package chooses
  // the browser builds.
  return runner::run_streaming(interpreter_of(project), {"-m", "playwright", "install"}, project, on_line);
}

}  // namespace adapters
