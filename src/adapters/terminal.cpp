/*
 * Runs the terminal side of a test run, from checking for Node.js to reading the report. Commands
 * are built as TaskSpec values and mostly run on the user's terminal; probes are captured so that
 * their output stays hidden, and the Node listing is piped. The project's adapter decides between
 * pytest and Playwright, and run_tests must read the report after the command has ended, from the
 * path that came with the command. Failures travel back as errors with context, while hints go
 * straight to standard error.
 */
#include "adapters/terminal.h"

#include <cstdlib>
#include <future>
#include <string>

#include "adapters/adapters.h"
#include "adapters/python.h"
#include "adapters/test_step.h"
#include "common/console.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/hex.h"
#include "common/utf8.h"
#include "executor/capture.h"
#include "executor/env_policy.h"
#include "executor/read_all.h"
#include "http/http_client.h"
#include "runner/failure_hints.h"
#include "runner/test_command.h"
#include "runner/workspace.h"

namespace adapters {

using runner::common_args;
using runner::env_file_path;
using runner::EnvVars;
using runner::focused_test_hint;
using runner::kSharedEnvFile;
using runner::load_single_env;
using runner::missing_report_hint_for;
using runner::RunConfig;
using runner::Workspace;
namespace {

namespace fs = std::filesystem;
using executor::TaskSpec;

constexpr std::uint32_t kSetupDownloadSecs = 120;

// Falls back to "/" when the current folder cannot be read, for example because it was deleted, so
// a spec has a folder to start in.
fs::path here() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  return ec ? fs::path("/") : cwd;
}

TaskSpec spec_of(std::string_view program, std::initializer_list<std::string_view> args) {
  TaskSpec spec(program, here());
  spec.add_args(args);
  return spec;
}

// Whether the program can be started at all; its exit status does not matter.
bool startable(std::string_view program) {
  auto run = executor::run_capturing(executor::LocalProcess{}, spec_of(program, {"--version"}));
  return run.ok();
}

common::Error install_failed() {
  return common::Error(std::string(kNodeInstallFailed) + " " + std::string(kNodeDownloadPage));
}

// A variable that is set but empty counts as unset, so an empty OMBRIX_NODE_SETUP_SHA256 keeps the
// built-in digest instead of comparing against nothing.
std::string setting(std::string_view name, std::string_view fallback) {
  auto value = common::var(name);
  return value && !value->empty() ? *value : std::string(fallback);
}

// The apt route: the setup script is saved in a private workspace and run only when its
// digest is the expected one, then the package is installed.
common::Status install_with_apt() {
  constexpr std::string_view kContext = "Failed to install Node.js via apt";
  const std::string url = setting("OMBRIX_NODE_SETUP_URL", kNodeSetupUrl);
  const std::string expected = setting("OMBRIX_NODE_SETUP_SHA256", kNodeSetupSha256);
  auto fetched = http::request("GET", url, {}, std::nullopt, kSetupDownloadSecs);
  // A failed request and any status other than 200 end here, so an error page never reaches the
  // digest check.
  if (!fetched.ok() || fetched->status != 200) {
    common::err_line("  Could not download the Node.js setup script from " + url);
    return install_failed();
  }
  // The digest is taken over the body in memory, before anything is written or run. It is compared
  // as exact text, so an override must be spelled the way hex::sha256 writes it.
  if (common::hex::sha256(fetched->body) != expected) {
    common::err_line("  The Node.js setup script from " + url +
                     " does not have the expected SHA-256 digest; it was not run.");
    return install_failed();
  }
  // The workspace has to outlive the setup command below, because bash reads the script from
  // inside it.
  auto workspace = Workspace::create("node-setup");
  if (!workspace.ok()) return std::move(workspace).error().with_context(std::string(kContext));
  const fs::path script = workspace->path() / "setup_22.x";
  if (auto st = common::write_file(script, fetched->body); !st.ok()) {
    return std::move(st).error().with_context(std::string(kContext));
  }
  TaskSpec setup("sudo", here());
  // The -E option asks sudo to keep the caller's environment for the script.
  setup.add_args({"-E", "bash"}).arg(script);
  auto ran = executor::run_in_terminal(setup);
  // Two outcomes are kept apart: a command that could not be run returns its own error with
  // context, one that ran and failed returns the manual download message.
  if (!ran.ok()) return std::move(ran).error().with_context(std::string(kContext));
  if (!ran->success()) return install_failed();
  // This comes after the setup script has succeeded, since that script sets up the apt source the
  // package is meant to come from.
  auto installed = executor::run_in_terminal(spec_of("sudo", {"apt-get", "install", "-y", "nodejs"}));
  if (!installed.ok()) return std::move(installed).error().with_context(std::string(kContext));
  if (!installed->success()) return install_failed();
  return common::ok_status();
}

// Shared by listing and UI mode, which differ only in the mode flag. The flag comes before the
// common arguments, and the run's variables pass through sanitize_run_env before they reach the
// child.
TaskSpec npx_playwright(const RunConfig& config, std::string_view mode) {
  TaskSpec spec("npx", config.project_dir);
  spec.add_args({"playwright", "test", mode});
  spec.add_args(common_args(config));
  spec.add_envs(executor::sanitize_run_env(config.env));
  return spec;
}

}  // namespace

common::Status check_node() {
  auto probe = executor::run_capturing(executor::LocalProcess{}, spec_of("node", {"--version"}));
  // Both parts are needed: ok() says that node could be run, success that it exited cleanly.
  if (probe.ok() && probe->outcome.success) return common::ok_status();
  common::out_line("Node.js not found - installing LTS...\n");

  // Probing first lets a machine without brew move on quietly. After the probe, a brew that runs
  // but fails falls through to nvm, while one that cannot be run ends the check with an error.
  if (startable("brew")) {
    auto ran = executor::run_in_terminal(spec_of("brew", {"install", "node@22"}));
    if (!ran.ok()) return std::move(ran).error().with_context("Failed to run 'brew install node@22'");
    if (ran->success()) return common::ok_status();
  }

  fs::path nvm_dir;
  if (const char* dir = std::getenv("NVM_DIR")) {
    nvm_dir = dir;
  } else {
    const char* home = std::getenv("HOME");
    // NVM_DIR wins over the home folder. With neither variable set the path becomes "/.nvm", and
    // the existence test below then decides whether this route is tried.
    nvm_dir = std::string(home ? home : "") + "/.nvm";
  }
  const fs::path nvm_sh = nvm_dir / "nvm.sh";
  std::error_code ec;
  if (fs::exists(nvm_sh, ec)) {
    // The script's path is the shell's first argument, never part of the command text.
    TaskSpec nvm("bash", here());
    // nvm is a shell function, so it must be sourced in the same shell that calls it. The word
    // "bash" after the command text fills $0, which makes the script path $1.
    nvm.add_args({"-c", "source \"$1\" && nvm install --lts", "bash"}).arg(nvm_sh);
    auto ran = executor::run_in_terminal(nvm);
    if (!ran.ok()) return std::move(ran).error().with_context("Failed to install Node.js via nvm");
    if (ran->success()) return common::ok_status();
  }

  // The last route: without apt-get there is nothing left to try, and the user gets the manual
  // download message.
  if (!startable("apt-get")) return install_failed();
  return install_with_apt();
}

common::Status ensure_setup(const fs::path& project) {
  if (auto problem = adapters::adapter_for_project(project)->dependency_error(project)) {
    return common::Error(*problem);
  }
  return common::ok_status();
}

common::Result<EnvVars> load_env_files(const fs::path& project, const std::optional<std::string>& name,
                                       std::string_view pattern) {
  EnvVars vars;
  std::error_code ec;
  const fs::path shared = env_file_path(project, pattern, kSharedEnvFile);
  if (fs::exists(shared, ec)) {
    auto read = load_single_env(shared, vars);
    if (!read.ok()) return std::move(read).error();
    common::out_line("  Loaded .env (" + std::to_string(*read) + " vars)");
  } else if (!name) {
    // With no shared file and no environment named, the result is empty and nothing is printed,
    // not even the total.
    return vars;
  }
  // A missing shared file is tolerated when a name was given, but the named file must exist. It is
  // loaded second into the same vars, so the order of the two loads matters.
  if (name) {
    const fs::path file = env_file_path(project, pattern, *name);
    if (!fs::exists(file, ec)) {
      return common::Error("Environment file " + std::string(pattern) + *name + " not found in '" + project.string() +
                           "'");
    }
    auto read = load_single_env(file, vars);
    if (!read.ok()) return std::move(read).error();
    common::out_line("  Loaded " + std::string(pattern) + *name + " (" + std::to_string(*read) + " vars)");
  }
  common::out_line("  Total env vars: " + std::to_string(vars.size()) + "\n");
  return vars;
}

common::Status list_tests(const RunConfig& config) {
  const auto adapter = adapters::adapter_for_project(config.project_dir);
  if (adapter->runtime() == config::Runtime::kPython) {
    auto ran = executor::run_in_terminal(adapters::build_pytest_collect_command(config));
    if (!ran.ok()) return std::move(ran).error().with_context("Failed to collect the tests");
    // The exit status of the collect command is ignored; only a failure to run it is an error.
    return common::ok_status();
  }
  common::out_line("Available tests:\n");
  // A config's json reporter would print its whole report after the list: it writes into a
  // workspace of its own instead, as in a run, and goes with it.
  auto workspace = Workspace::create("list");
  if (!workspace.ok()) return std::move(workspace).error().with_context("Failed to list tests");
  TaskSpec spec = npx_playwright(config, "--list");
  spec.add_env("PLAYWRIGHT_JSON_OUTPUT_NAME", workspace->path() / runner::kJsonReportName);
  auto command = spec.to_command();
  command.stdin_mode(executor::Stdio::kNull).stdout_mode(executor::Stdio::kPipe).stderr_mode(executor::Stdio::kPipe);
  auto child = command.spawn();
  if (!child.ok()) return std::move(child).error().with_context("Failed to list tests");
  // Both pipes are drained on threads before wait() is called. Otherwise a child that fills one
  // pipe would block on writing while this side waits for it to exit.
  auto out = executor::read_all_on_a_thread(child->take_stdout());
  auto err = executor::read_all_on_a_thread(child->take_stderr());
  auto status = child->wait();
  if (!status.ok()) return std::move(status).error().with_context("Failed to list tests");
  // A reader that could not be started yields empty text, so the listing still completes.
  const std::string out_text = out.ok() ? out->get() : std::string();
  const std::string err_text = err.ok() ? err->get() : std::string();
  common::out_text(common::decode_lossy(out_text));
  // Standard error is shown only when the command failed; after a success its text is dropped.
  if (!status->success()) common::err_text(common::decode_lossy(err_text));
  return common::ok_status();
}

common::Status open_ui(const RunConfig& config) {
  common::out_line("Opening Playwright UI...\n");
  auto ran = executor::run_in_terminal(npx_playwright(config, "--ui"));
  if (!ran.ok()) return std::move(ran).error().with_context("Failed to open Playwright UI");
  // Unlike listing, a non-zero exit is reported as an error here.
  if (!ran->success()) return common::Error("Playwright UI exited with error.");
  return common::ok_status();
}

// The result refers into the report passed in and must not outlive it. The lambda's explicit
// return type matters: plain deduction would copy the stats and leave a dangling reference.
const report::Stats& stats_of(const TerminalReport& report) {
  return std::visit([](const auto& r) -> const report::Stats& { return r.stats; }, report);
}

common::Result<TerminalReport> run_tests(const RunConfig& config) {
  const auto adapter = adapters::adapter_for_project(config.project_dir);
  const config::Runtime runtime = adapter->runtime();
  auto [spec, report_path] = adapter->build_command(config);
  common::out_line(runtime == config::Runtime::kPython ? "Running pytest...\n" : "Running Playwright tests...\n");
  auto ran = executor::run_in_terminal(spec);
  // Only a command that could not be run fails here. A non-zero exit carries on, because failed
  // tests end that way too and their report still has to be read.
  if (!ran.ok()) {
    return std::move(ran).error().with_context("Failed to execute the " + config::runtime_name(runtime) +
                                               " test command");
  }
  common::out_line("");

  // A pytest report is read in its flat form.
  std::optional<TerminalReport> parsed;
  // parse_report_flat is not part of the RuntimeAdapter interface, hence the cast to the concrete
  // adapter. A pytest run without a usable report leaves parsed empty and does not try the tree
  // reader.
  if (const auto* python = dynamic_cast<const PythonAdapter*>(&*adapter)) {
    if (auto flat = python->parse_report_flat(report_path)) parsed.emplace(std::move(*flat));
  } else if (auto tree = adapter->parse_report(report_path)) {
    parsed.emplace(std::move(*tree));
  }
  if (!parsed) {
    if (auto hint = missing_report_hint_for(config, runtime, ran->code())) common::err_line(*hint);
    // The focused-test hint is considered only after a non-zero exit, and in addition to the
    // missing-report hint.
    if (ran->code() != 0) {
      if (auto hint = focused_test_hint(config.project_dir)) common::err_line(*hint);
    }
    return TerminalReport(placeholder_report());
  }
  const report::Stats& s = stats_of(*parsed);
  // Widening the first operand makes the whole sum 64-bit, so large counts cannot wrap round to 0
  // and pass for an empty run.
  if (std::uint64_t{s.expected} + s.unexpected + s.flaky + s.skipped == 0) {
    if (auto hint = focused_test_hint(config.project_dir)) common::err_line(*hint);
  }
  // s refers into parsed, so the move must stay after its last use.
  return std::move(*parsed);
}

}  // namespace adapters
