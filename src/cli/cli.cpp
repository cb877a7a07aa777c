#include "cli/cli.h"

#include "release/pack_verify.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>

#include "common/build_info.h"
#include "common/env.h"
#include "release/pack_verify.h"

namespace cli {
namespace {

constexpr std::string_view kAbout = "Playwright test runner with web dashboard";
constexpr std::string_view kPortEnv = "OMBRIX_PORT";

struct Text {
  CLI::Option* opt = nullptr;
  std::string value;
};

// Each option binds to a plain value; after parsing, the ones given are copied into Cli.
// Every option and flag refuses repetition.
class Parser {
 public:
  explicit Parser(std::string name) : app_(std::string(kAbout), std::move(name)) {
    app_.add_option("FILES", files_, "Specific test files or directories to run")->type_name("");
  }

  Text& text(std::string flags, std::string value_name, std::string help) {
    texts_.push_back(std::make_unique<Text>());
    Text& t = *texts_.back();
    t.opt = app_.add_option(std::move(flags), t.value, std::move(help))
                ->type_name(std::move(value_name))
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    return t;
  }
  void flag(std::string flags, bool& out, std::string help) {
    app_.add_flag(std::move(flags), out, std::move(help))->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  template <class T>
  CLI::Option* number(std::string flags, T& out, std::string value_name, std::string help) {
    return app_.add_option(std::move(flags), out, std::move(help))
        ->type_name(std::move(value_name))
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  // The parser's own two flags, listed after every argument.
  void standard_flags() {
    app_.set_help_flag("-h,--help", "Print help");
    app_.set_version_flag("-V,--version", std::string(kProgramName) + " " + common::full_version(), "Print version");
  }

  CLI::App& app() { return app_; }
  std::vector<std::string>& files() { return files_; }

 private:
  CLI::App app_;
  std::vector<std::string> files_;
  std::vector<std::unique_ptr<Text>> texts_;
};

std::optional<std::string> given(const Text& t) {
  if (t.opt->count() == 0) return std::nullopt;
  return t.value;
}
std::optional<std::filesystem::path> given_path(const Text& t) {
  if (t.opt->count() == 0) return std::nullopt;
  return std::filesystem::path(t.value);
}

std::string usage_error(std::string_view name, std::string_view message) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(name) +
         " [OPTIONS] [FILES]...\n\nFor more information, try '--help'.\n";
}

}  // namespace

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args, const EnvLookup& lookup) {
  std::string name(kProgramName);
  if (!args.empty()) {
    const std::string file = std::filesystem::path(args.front()).filename().string();
    if (!file.empty()) name = file;
  }
  const std::optional<std::string> port_env = lookup(kPortEnv);
  std::string port_help = "Port for the launcher/home page and web dashboard [env: " + std::string(kPortEnv);
  if (port_env) port_help += "=" + *port_env;
  port_help += "] [default: " + std::to_string(kDefaultPort) + "]";

  Cli cli;
  Parser p(name);
  auto& clone = p.text("--clone", "GIT_URL",
                       "Add a project by cloning it: --clone <git-url>. The checkout lands inside this "
                       "instance's data directory, so no host path has to be arranged and nothing in "
                       "docker-compose.yml changes");
  auto& clone_name = p.text("--clone-name", "NAME", "Name for the cloned project (defaults to the repository name)");
  auto& clone_branch = p.text("--clone-branch", "BRANCH", "Branch to clone (defaults to the remote's default branch)");
  auto& clone_port = p.text("--clone-port", "PORT",
                            "Dashboard port for the cloned project. The value is taken as text and must read "
                            "as an integer between 1024 and 65535, as earlier releases required");
  auto& clone_subdir = p.text("--clone-subdir", "PATH",
                              "Subdirectory of the repository that holds the suite, when the repository is not "
                              "itself the project");
  auto& browser = p.text("-b,--browser", "BROWSER", "Browser to use (chromium, firefox, webkit)");
  p.flag("--headed", cli.headed, "Run tests in headed mode (visible browser)");
  std::uint32_t workers = 0, retries = 0;
  auto* workers_opt = p.number("-w,--workers", workers, "WORKERS", "Number of parallel workers");
  auto* retries_opt = p.number("-r,--retries", retries, "RETRIES", "Number of retries for failed tests");
  auto& grep = p.text("-g,--grep", "GREP", "Filter tests by title pattern");
  p.flag("--list", cli.list, "List available tests without running them");
  p.flag("--ui", cli.ui, "Open Playwright UI mode");
  p.flag("--debug", cli.debug, "Run in debug mode");
  auto& project_dir =
      p.text("-p,--project-dir", "PROJECT_DIR", "Path to directory with package.json [env: OMBRIX_PROJECT_DIR]");
  auto& report_dir = p.text("--report-dir", "REPORT_DIR", "Path to report history directory [env: OMBRIX_REPORT_DIR]");
  auto& config = p.text("-c,--config", "CONFIG", "Path to Playwright config file");
  p.flag("--skip-setup", cli.skip_setup,
         "Skip the dependency check (dependencies are installed from Settings \u2192 System)");
  p.flag("--update-snapshots", cli.update_snapshots, "Update snapshots");
  auto& env = p.text("-e,--env", "ENV", "Load a specific .env_{name} file (e.g. --env staging loads .env_staging)");
  auto& script =
      p.text("--script", "SCRIPT", "Run an npm script instead of `npx playwright test` (e.g. --script test:smoke)");
  p.flag("--serve", cli.serve, "Start the web dashboard instead of running tests");
  std::uint16_t port = kDefaultPort;
  auto* port_opt = p.number("--port", port, "PORT", port_help);
  auto& tls_cert =
      p.text("--tls-cert", "TLS_CERT", "Path to TLS certificate (PEM) to serve over HTTPS [env: OMBRIX_TLS_CERT]");
  auto& tls_key =
      p.text("--tls-key", "TLS_KEY", "Path to TLS private key (PEM); required with --tls-cert [env: OMBRIX_TLS_KEY]");
  auto& migrate = p.text("--migrate-storage", "MIGRATE_STORAGE", "Migrate run history (target: sqlite)");
  auto& secrets_import = p.text("--secrets-import", "ENV",
                                "Move one env file into the vault. Needs --to; the env file is never modified. "
                                "Combine with --into-workflow and optionally --dry-run");
  auto& to =
      p.text("--to", "REFERENCE", "Vault path the imported secrets are written to, e.g. vault://kv/ombrix/staging");
  auto& into_workflow =
      p.text("--into-workflow", "WORKFLOW", "Workflow the imported variables are added to (id or name)");
  p.flag("--dry-run", cli.dry_run, "Print what would happen and touch nothing");
  auto& verify_pack = p.text("--verify-pack", "PATH", std::string(release::kVerifyPackHelp));

  p.standard_flags();

  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments last first
  try {
    p.app().parse(rest);
    if (port_opt->count() == 0 && port_env && !port_env->empty()) {
      // Read exactly as a --port value would be.
      if (!CLI::detail::lexical_cast(*port_env, port)) {
        throw CLI::ConversionError(*port_env, std::string(kPortEnv));
      }
    }
  } catch (const CLI::CallForHelp&) {
    return ParseExit{0, p.app().help(), ""};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, "", usage_error(name, e.what())};
  }

  cli.files = std::move(p.files());
  cli.clone = given(clone);
  cli.clone_name = given(clone_name);
  cli.clone_branch = given(clone_branch);
  cli.clone_port = given(clone_port);
  cli.clone_subdir = given(clone_subdir);
  cli.browser = given(browser);
  if (workers_opt->count() > 0) cli.workers = workers;
  if (retries_opt->count() > 0) cli.retries = retries;
  cli.grep = given(grep);
  cli.project_dir = given_path(project_dir);
  cli.report_dir = given_path(report_dir);
  cli.config = given_path(config);
  cli.env = given(env);
  cli.script = given(script);
  cli.port = port;
  cli.tls_cert = given_path(tls_cert);
  cli.tls_key = given_path(tls_key);
  cli.migrate_storage = given(migrate);
  cli.secrets_import = given(secrets_import);
  cli.to = given(to);
  cli.into_workflow = given(into_workflow);
  cli.verify_pack = given_path(verify_pack);
  return cli;
}

Cli Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The parser's own lookup: the variable as it is, no legacy name (start-up's port rule
  // consults that).
  auto outcome = parse_cli(args, [](std::string_view name) -> std::optional<std::string> {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<ParseExit>(outcome);
  std::cout << exit.out << std::flush;
  std::cerr << exit.err << std::flush;
  std::exit(exit.status);
}

}  // namespace cli
