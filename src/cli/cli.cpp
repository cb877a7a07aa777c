/*
 * Declares the command line on CLI11 and turns the outcome into either a filled Cli or a
 * ParseExit. Parser binds text options to strings of its own and numbers to locals of parse_cli,
 * since a bound value alone cannot tell an absent option from one given its default; only flags
 * write straight into Cli. After a successful parse the given values are copied over. Cli::parse
 * adds the real environment, the printing and the process exit around parse_cli.
 */
#include "cli/cli.h"

#include "release/pack_verify.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <variant>

#include "common/build_info.h"
#include "common/env.h"
#include "release/pack_verify.h"

namespace cli {
namespace {

constexpr std::string_view kAbout = "Playwright test runner with web dashboard";
constexpr std::string_view kPortEnv = "OMBRIX_PORT";

// A text option, its parsed value and the member of Cli it is copied into when given.
struct Text {
  CLI::Option* opt = nullptr;
  std::string value;
  // Points into the caller's Cli, which must stay alive and in place until copy_given has run.
  std::variant<std::optional<std::string>*, std::optional<std::filesystem::path>*> into;
};

// Each option binds to a plain value; after parsing, copy_given() copies the ones given
// into their members of Cli. Every option and flag refuses repetition.
class Parser {
 public:
  explicit Parser(std::string name) : app_(std::string(kAbout), std::move(name)) {
    app_.add_option("FILES", files_, "Specific test files or directories to run")->type_name("");
  }

  template <class T>
  void text(std::string flags, std::string value_name, std::string help, std::optional<T>& into) {
    // Held by pointer because CLI11 keeps a reference to value; a vector of plain Text objects
    // would move them as it grows and leave earlier options writing to freed memory.
    texts_.push_back(std::make_unique<Text>());
    Text& t = *texts_.back();
    t.opt = app_.add_option(std::move(flags), t.value, std::move(help))
                ->type_name(std::move(value_name))
                ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    t.into = &into;
  }
  // CLI11 writes the bool only when the flag appears, so the default in Cli stands otherwise and
  // nothing is copied later.
  void flag(std::string flags, bool& out, std::string help) {
    app_.add_flag(std::move(flags), out, std::move(help))->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }
  // Returns the option so that the caller can ask count() whether it was given; the number itself
  // cannot say.
  template <class T>
  CLI::Option* number(std::string flags, T& out, std::string value_name, std::string help) {
    return app_.add_option(std::move(flags), out, std::move(help))
        ->type_name(std::move(value_name))
        ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
  }

  // The parser's own two flags, listed after every argument.
  void standard_flags() {
    app_.set_help_flag("-h,--help", "Print help");
    // Uses the fixed program name, so a renamed executable still reports the same version line,
    // while the usage line follows the file name.
    app_.set_version_flag("-V,--version", std::string(kProgramName) + " " + common::full_version(), "Print version");
  }

  void copy_given() const {
    for (const auto& t : texts_) {
      // The count decides, not the text, so an absent option leaves its member empty instead of
      // holding an empty string.
      if (t->opt->count() == 0) continue;
      std::visit([&](auto* into) { *into = t->value; }, t->into);
    }
  }

  CLI::App& app() { return app_; }
  std::vector<std::string>& files() { return files_; }

 private:
  CLI::App app_;
  std::vector<std::string> files_;
  std::vector<std::unique_ptr<Text>> texts_;
};

std::string usage_error(std::string_view name, std::string_view message) {
  return "error: " + std::string(message) + "\n\nUsage: " + std::string(name) +
         " [OPTIONS] [FILES]...\n\nFor more information, try '--help'.\n";
}

}  // namespace

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args, const EnvLookup& lookup) {
  std::string name(kProgramName);
  // A program path of bin/runner gives runner; no arguments at all, or a path ending in a slash,
  // keeps the default name.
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
  p.text("--clone", "GIT_URL",
         "Add a project by cloning it: --clone <git-url>. The checkout lands inside this "
         "instance's data directory, so no host path has to be arranged and nothing in "
         "docker-compose.yml changes",
         cli.clone);
  p.text("--clone-name", "NAME", "Name for the cloned project (defaults to the repository name)", cli.clone_name);
  p.text("--clone-branch", "BRANCH", "Branch to clone (defaults to the remote's default branch)", cli.clone_branch);
  p.text("--clone-port", "PORT",
         "Dashboard port for the cloned project. The value is taken as text and must read "
         "as an integer between 1024 and 65535, as earlier releases required",
         cli.clone_port);
  p.text("--clone-subdir", "PATH",
         "Subdirectory of the repository that holds the suite, when the repository is not "
         "itself the project",
         cli.clone_subdir);
  p.text("-b,--browser", "BROWSER", "Browser to use (chromium, firefox, webkit)", cli.browser);
  p.flag("--headed", cli.headed, "Run tests in headed mode (visible browser)");
  // These zeros do not reach the caller by themselves: without the option the member stays empty,
  // while --workers 0 yields a set value of 0.
  std::uint32_t workers = 0, retries = 0;
  auto* workers_opt = p.number("-w,--workers", workers, "WORKERS", "Number of parallel workers");
  auto* retries_opt = p.number("-r,--retries", retries, "RETRIES", "Number of retries for failed tests");
  p.text("-g,--grep", "GREP", "Filter tests by title pattern", cli.grep);
  p.flag("--list", cli.list, "List available tests without running them");
  p.flag("--ui", cli.ui, "Open Playwright UI mode");
  p.flag("--debug", cli.debug, "Run in debug mode");
  p.text("-p,--project-dir", "PROJECT_DIR", "Path to directory with package.json [env: OMBRIX_PROJECT_DIR]",
         cli.project_dir);
  p.text("--report-dir", "REPORT_DIR", "Path to report history directory [env: OMBRIX_REPORT_DIR]", cli.report_dir);
  p.text("-c,--config", "CONFIG", "Path to Playwright config file", cli.config);
  p.flag("--skip-setup", cli.skip_setup,
         "Skip the dependency check (dependencies are installed from Settings \u2192 System)");
  p.flag("--update-snapshots", cli.update_snapshots, "Update snapshots");
  p.text("-e,--env", "ENV", "Load a specific .env_{name} file (e.g. --env staging loads .env_staging)", cli.env);
  p.text("--script", "SCRIPT", "Run an npm script instead of `npx playwright test` (e.g. --script test:smoke)",
         cli.script);
  p.flag("--serve", cli.serve, "Start the web dashboard instead of running tests");
  std::uint16_t port = kDefaultPort;
  auto* port_opt = p.number("--port", port, "PORT", port_help);
  p.text("--tls-cert", "TLS_CERT", "Path to TLS certificate (PEM) to serve over HTTPS [env: OMBRIX_TLS_CERT]",
         cli.tls_cert);
  p.text("--tls-key", "TLS_KEY", "Path to TLS private key (PEM); required with --tls-cert [env: OMBRIX_TLS_KEY]",
         cli.tls_key);
  p.text("--migrate-storage", "MIGRATE_STORAGE", "Migrate run history (target: sqlite)", cli.migrate_storage);
  p.text("--secrets-import", "ENV",
         "Move one env file into the vault. Needs --to; the env file is never modified. "
         "Combine with --into-workflow and optionally --dry-run",
         cli.secrets_import);
  p.text("--to", "REFERENCE", "Vault path the imported secrets are written to, e.g. vault://kv/ombrix/staging", cli.to);
  p.text("--into-workflow", "WORKFLOW", "Workflow the imported variables are added to (id or name)", cli.into_workflow);
  p.flag("--dry-run", cli.dry_run, "Print what would happen and touch nothing");
  p.text("--verify-pack", "PATH", std::string(release::kVerifyPackHelp), cli.verify_pack);

  p.standard_flags();

  // With no arguments there is no program path to skip, and begin() + 1 would step past the end.
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  std::reverse(rest.begin(), rest.end());  // CLI11 takes the arguments last first
  try {
    p.app().parse(rest);
    // Runs after parse, so --help and --version still answer when the variable is malformed, and a
    // given --port means the variable is not converted at all. A value of 70000 does not fit 16
    // bits, fails the conversion and ends as a usage error with status 2.
    if (port_opt->count() == 0 && port_env && !port_env->empty()) {
      // Read exactly as a --port value would be.
      if (!CLI::detail::lexical_cast(*port_env, port)) {
        throw CLI::ConversionError(*port_env, std::string(kPortEnv));
      }
    }
  } catch (const CLI::CallForHelp&) {
    // CLI11 derives its help and version exceptions from ParseError, so their handlers must stand
    // before the general one, or both would exit with status 2.
    return ParseExit{0, p.app().help(), ""};
  } catch (const CLI::CallForVersion& e) {
    return ParseExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    return ParseExit{2, "", usage_error(name, e.what())};
  }

  // Reached only when parsing succeeded, so a failed command line does not yield a partly filled
  // Cli.
  cli.files = std::move(p.files());
  p.copy_given();
  if (workers_opt->count() > 0) cli.workers = workers;
  if (retries_opt->count() > 0) cli.retries = retries;
  cli.port = port;
  return cli;
}

Cli Cli::parse(int argc, const char* const* argv) {
  std::vector<std::string> args(argv, argv + argc);
  // The parser's own lookup: the variable as it is, no legacy name (start-up's port rule
  // consults that).
  auto outcome = parse_cli(args, [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise; the temporary lives
    // until the call has returned.
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  });
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  // Only ParseExit is left here. One of its two texts is empty for each outcome, so printing both
  // needs no case distinction.
  const auto& exit = std::get<ParseExit>(outcome);
  std::cout << exit.out << std::flush;
  std::cerr << exit.err << std::flush;
  std::exit(exit.status);
}

}  // namespace cli
