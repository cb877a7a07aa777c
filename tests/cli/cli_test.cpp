// The command line: the record of a parse, help, version and the usage errors.
#include "cli/cli.h"

#include "common/build_info.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using cli::Cli;
using cli::ParseExit;

// Puts a program path in front, so each test lists only what follows it, and answers environment
// lookups from the map alone. A name missing from the map gives nullopt while one mapped to ""
// gives an empty string, a difference the port checks rely on.
std::variant<Cli, ParseExit> parse(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  args.insert(args.begin(), "/usr/local/bin/ombrix");
  return cli::parse_cli(args, [&](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  });
}

// For command lines that should succeed. A ParseExit is recorded as a non-fatal failure and a
// default Cli comes back, so the caller's own expectations still run and may fail too; the "parse
// failed" message is then the one to read.
Cli parsed(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  auto out = parse(std::move(args), std::move(env));
  if (auto* exit = std::get_if<ParseExit>(&out)) {
    ADD_FAILURE() << "parse failed: " << exit->err;
    return {};
  }
  return std::get<Cli>(out);
}

TEST(Cli, NoArgumentsIsAWholeSuiteTerminalRun) {
  const Cli cli = parsed({});
  EXPECT_TRUE(cli.files.empty());
  EXPECT_FALSE(cli.serve || cli.headed || cli.list || cli.ui || cli.debug || cli.skip_setup || cli.dry_run);
  // For the optional members, such as project_dir, this tests presence and not value.
  EXPECT_FALSE(cli.clone || cli.workers || cli.project_dir || cli.verify_pack || cli.migrate_storage);
  EXPECT_EQ(cli.port, 3000);
  // The port comes from the option, then the variable, then 3000.
  EXPECT_EQ(parsed({}, {{"OMBRIX_PORT", "5000"}}).port, 5000);
  EXPECT_EQ(parsed({}, {{"OMBRIX_PORT", ""}}).port, 3000);  // empty counts as absent
  // With --port given, a malformed variable does no harm; the same "abc" without the option is a
  // usage error in the table further down.
  EXPECT_EQ(parsed({"--port", "4000"}, {{"OMBRIX_PORT", "abc"}}).port, 4000);
}

TEST(Cli, ValuesInEveryForm) {
  // Mixes separate (-w 2), joined (--browser=firefox) and attached (-r3) values, with file names
  // between options to show that they are still collected in order.
  const Cli cli = parsed({"a.spec.ts", "-w", "2", "b.spec.ts", "--browser=firefox", "-r3", "-g", "login",
                          "--project-dir", "./x/../y", "--clone-port", "abc", "--to", "vault://kv/a", "--dry-run"});
  EXPECT_EQ(cli.files, (std::vector<std::string>{"a.spec.ts", "b.spec.ts"}));
  EXPECT_EQ(cli.workers, 2u);
  EXPECT_EQ(cli.retries, 3u);
  EXPECT_EQ(cli.browser, "firefox");
  EXPECT_EQ(cli.grep, "login");
  // Path equality compares the elements as written, so this fails if the parser normalises the
  // value to "y".
  EXPECT_EQ(cli.project_dir, std::filesystem::path("./x/../y"));
  EXPECT_EQ(cli.clone_port, "abc");  // judged by the clone command
  EXPECT_EQ(cli.to, "vault://kv/a");
  EXPECT_TRUE(cli.dry_run);
  // Parses although neither --clone nor --tls-cert accompanies these options.
  EXPECT_EQ(parsed({"--clone-port", "80", "--tls-key", "k.pem"}).clone_port, "80");
}

TEST(Cli, UsageErrorsExitTwoWithTheUsageLine) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string says;
  };
  // 70000 is above the 16-bit limit of 65535, and 4294967296 is 2^32, one more than 32 unsigned
  // bits hold. Repeating an option is an error even for a plain flag, and --clone alone lacks its
  // value. The last row passes no arguments, so the variable is what gets judged.
  const Case cases[] = {
      {{"--port", "70000"}, {}, "--port"},
      {{"--port", "-1"}, {}, "--port"},
      {{"--workers", "abc"}, {}, "--workers"},
      {{"--retries", "4294967296"}, {}, "--retries"},
      {{"--headed", "--headed"}, {}, "--headed"},
      {{"--browser", "a", "--browser", "b"}, {}, "--browser"},
      {{"--no-such-option"}, {}, "--no-such-option"},
      {{"--clone"}, {}, "--clone"},
      {{}, {{"OMBRIX_PORT", "abc"}}, "OMBRIX_PORT"},
  };
  for (const auto& c : cases) {
    auto out = parse(c.args, c.env);
    // Stops here on a successful parse, since std::get below would throw.
    ASSERT_TRUE(std::holds_alternative<ParseExit>(out)) << c.says;
    const auto& exit = std::get<ParseExit>(out);
    EXPECT_EQ(exit.status, 2) << c.says;
    EXPECT_TRUE(exit.out.empty()) << c.says;
    EXPECT_TRUE(exit.err.starts_with("error: ")) << exit.err;
    EXPECT_NE(exit.err.find(c.says), std::string::npos) << exit.err;
    EXPECT_NE(exit.err.find("\n\nUsage: ombrix [OPTIONS] [FILES]...\n\nFor more information, try '--help'.\n"),
              std::string::npos)
        << exit.err;
  }
}

TEST(Cli, HelpAndVersionEndWithZero) {
  auto version = std::get<ParseExit>(parse({"-V"}));
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "ombrix " + common::full_version() + "\n");

  // Help wins over --serve before it, and the variable's current value is printed beside the
  // unchanged default.
  auto help = std::get<ParseExit>(parse({"--serve", "--help"}, {{"OMBRIX_PORT", "5000"}}));
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("Playwright test runner with web dashboard\n")) << help.out;
  EXPECT_NE(help.out.find("[env: OMBRIX_PORT=5000] [default: 3000]"), std::string::npos);
  // Every option, in the order of the record, then the parser's two flags.
  const char* order[] = {"FILES",
                         "--clone ",
                         "--clone-name",
                         "--clone-branch",
                         "--clone-port",
                         "--clone-subdir",
                         "-b,--browser",
                         "--headed",
                         "-w,--workers",
                         "-r,--retries",
                         "-g,--grep",
                         "--list",
                         "--ui",
                         "--debug",
                         "-p,--project-dir",
                         "--report-dir",
                         "-c,--config",
                         "--skip-setup",
                         "--update-snapshots",
                         "-e,--env",
                         "--script",
                         "--serve",
                         "--port",
                         "--tls-cert",
                         "--tls-key",
                         "--migrate-storage",
                         "--secrets-import",
                         "--to",
                         "--into-workflow",
                         "--dry-run",
                         "--verify-pack",
                         "-h,--help",
                         "-V,--version"};
  // Each search starts at the previous hit, so a name found only earlier in the text counts as
  // missing. The trailing space in "--clone " keeps it from matching "--clone-name".
  std::size_t at = 0;
  for (const char* name : order) {
    const auto found = help.out.find(name, at);
    ASSERT_NE(found, std::string::npos) << name << " missing or out of order";
    at = found;
  }
  // This variable is not in the map, so its name is shown without an equals sign or value, unlike
  // the port's.
  EXPECT_NE(help.out.find("Path to TLS private key (PEM); required with --tls-cert [env: OMBRIX_TLS_KEY]"),
            std::string::npos);
}

}  // namespace
