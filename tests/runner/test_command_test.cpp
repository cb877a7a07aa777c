/*
 * Pins down how a run configuration becomes a command: the program, working folder, arguments and
 * environment from build_test_command, the selection part that common_args yields alone, the
 * removal of quotes from a filter, and the text form of a finished command. The tests that build
 * arguments start from step(), which sets just the project and output folders, and add what they
 * are about. Argument lists are compared whole, so order counts as much as content. Expected
 * environments pass through with_report_env, which lays the fixed report variables over the ones a
 * test names. No command is started here.
 */
#include "runner/test_command.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace {

using Args = std::vector<std::string>;
using Env = std::unordered_map<std::string, std::string>;

// The paths follow from the out_dir in step(), so the two have to change together. The FILE
// variable is expected to be present with an empty value, which a comparison of whole maps tells
// apart from a missing one.
const Env kReportEnv = {{"PLAYWRIGHT_JSON_OUTPUT_NAME", "/runs/7/.playwright-json-result.json"},
                        {"PLAYWRIGHT_JSON_OUTPUT_FILE", ""},
                        {"PLAYWRIGHT_HTML_OPEN", "never"},
                        {"PLAYWRIGHT_HTML_OUTPUT_DIR", "/runs/7/html-report"}};

// Assigning through operator[] lets the report value replace an entry of the same name, where
// insert would keep the old one. The map is taken by value, so a test can pass a braced list.
Env with_report_env(Env env) {
  for (const auto& [k, v] : kReportEnv) env[k] = v;
  return env;
}

runner::RunConfig step() {
  runner::RunConfig config;
  config.project_dir = "/srv/tests/shop";
  config.out_dir = "/runs/7";
  return config;
}

// Of the five environment entries given, only CI and BASE_URL come through with their values.
// LD_PRELOAD is gone, and the two PLAYWRIGHT_ entries carry the report's values instead of the
// caller's.
TEST(TestCommand, EveryOptionInItsPlace) {
  runner::RunConfig config = step();
  config.config = "playwright.config.ts";
  // The blank after the comma is not part of the second name: the list becomes two --project
  // pairs, chromium and firefox.
  config.projects = "chromium, firefox";
  config.grep = "\"smoke test\"";
  // Zero is a real value here and must appear as "--workers 0"; code that tested the number rather
  // than its presence would drop the option.
  config.workers = 0;
  config.retries = 2;
  config.headed = config.debug = config.update_snapshots = true;
  config.files = {"tests/cart.spec.ts:12", "tests/login.spec.ts"};
  config.env = {{"CI", "false"},
                {"BASE_URL", "https://staging.example"},
                {"LD_PRELOAD", "/tmp/x.so"},
                {"PLAYWRIGHT_HTML_OPEN", "always"},
                {"PLAYWRIGHT_JSON_OUTPUT_NAME", "/tmp/elsewhere.json"}};

  const auto [spec, report] = runner::build_test_command(config);
  EXPECT_EQ(report, "/runs/7/.playwright-json-result.json");
  EXPECT_EQ(spec.program, "npx");
  EXPECT_EQ(spec.cwd, "/srv/tests/shop");
  EXPECT_EQ(spec.args, (Args{"playwright",
                             "test",
                             "--config",
                             "playwright.config.ts",
                             "--project",
                             "chromium",
                             "--project",
                             "firefox",
                             "--grep",
                             "smoke test",
                             "--headed",
                             "--debug",
                             "--update-snapshots",
                             "--workers",
                             "0",
                             "--retries",
                             "2",
                             "--output",
                             "/runs/7/test-results",
                             "tests/cart.spec.ts:12",
                             "tests/login.spec.ts"}));
  EXPECT_EQ(spec.env, with_report_env({{"CI", "false"}, {"BASE_URL", "https://staging.example"}}));
  EXPECT_EQ(spec.timeout, std::nullopt);
}

// With no CI entry in the configuration, CI becomes "true"; the test above shows that a given
// "false" is kept.
TEST(TestCommand, APlainStepGetsOnlyTheFixedParts) {
  const auto [spec, report] = runner::build_test_command(step());
  EXPECT_EQ(spec.args, (Args{"playwright", "test", "--output", "/runs/7/test-results"}));
  EXPECT_EQ(spec.env, with_report_env({{"CI", "true"}}));
}

// The settings file is rewritten before each call, so the package manager has to be read from the
// project folder every time. The name is matched with its case: "bun" selects bun, while "Bun"
// ends up with npm.
TEST(TestCommand, AScriptRunsThroughThePackageManager) {
  test_support::TempDir project;
  runner::RunConfig config = step();
  config.project_dir = project.path();
  config.script = "test:e2e";
  config.workers = 4;
  // The options follow "--", which makes the package manager hand them on to the script instead of
  // reading them itself. The words "playwright test" are absent in this form.
  const Args tail = {"run", "test:e2e", "--", "--workers", "4", "--output", "/runs/7/test-results"};
  const std::pair<const char*, const char*> cases[] = {{"bun", "bun"}, {"npm", "npm"}, {"Bun", "npm"}};
  for (const auto& [manager, program] : cases) {
    SCOPED_TRACE(manager);
    test_support::write_file(project / ".velmora.json",
                             std::string(R"({"project_settings": {"package_manager": ")") + manager + "\"}}");
    const auto [spec, report] = runner::build_test_command(config);
    EXPECT_EQ(spec.program, program);
    EXPECT_EQ(spec.args, tail);
  }
}

// An unset option adds nothing, but a set and empty one still adds its flag with an empty value.
// Empty list pieces are kept as well: "a," splits into "a" and "", giving two --project pairs.
TEST(TestCommand, SelectionArguments) {
  struct Case {
    std::optional<std::string> projects, grep;
    Args args;
  };
  const Case cases[] = {
      {"a, b", std::nullopt, {"--project", "a", "--project", "b"}},
      {"a,", std::nullopt, {"--project", "a", "--project", ""}},
      {"", std::nullopt, {"--project", ""}},
      {std::nullopt, "", {"--grep", ""}},
      {std::nullopt, "  @smoke  ", {"--grep", "@smoke"}},
  };
  for (const auto& c : cases) {
    runner::RunConfig config = step();
    config.projects = c.projects;
    config.grep = c.grep;
    EXPECT_EQ(runner::common_args(config), c.args);
  }
  runner::RunConfig with_config = step();
  // The byte 0xff occurs in no valid UTF-8 text, so the argument carries U+FFFD in its place, the
  // three bytes EF BF BD.
  with_config.config = std::filesystem::path("conf\xff.ts");
  EXPECT_EQ(runner::common_args(with_config), (Args{"--config", "conf\xEF\xBF\xBD.ts"}));
}

// Outer blanks go first, then one pair of equal quotes, provided the text between them does not
// hold that quote again. Blanks inside the pair therefore survive, and a lone quote stays because
// it cannot be both ends of a pair.
TEST(TestCommand, UnquoteFilter) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"two words\"", "two words"},
      {"'single'", "single"},
      {"\"\"\"", "\"\"\""},  // the inner text holds the quote again
      {"\"a\"b\"", "\"a\"b\""},
      {"\"mixed'", "\"mixed'"},
      {"\" inner blanks \"", " inner blanks "},
      {"  \"trimmed first\"  ", "trimmed first"},
      {"\"\"", ""},
      {"\"", "\""},
      {"plain", "plain"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(runner::unquote_filter(in), out) << in;
}

// Blanks, control characters, quotes and the no-break space make a word quoted; a backslash or an
// accented letter alone does not. The empty last argument is printed as nothing, which is why the
// expected text ends in a blank.
TEST(TestCommand, FormatCommandQuotesOnlyWordsThatNeedIt) {
  executor::TaskSpec spec("npx", "/p");
  spec.add_args({"playwright", "test", "--grep", "two words", "say \"hi\"", "tab\there", "nbsp\u00a0x", "line\nbreak",
                 "caf\u00e9", "--output=/out dir", "back\\slash", ""});
  EXPECT_EQ(runner::format_command(spec),
            "npx playwright test --grep \"two words\" \"say \\\"hi\\\"\" \"tab\\there\" \"nbsp\u00a0x\" "
            "\"line\\nbreak\" caf\u00e9 \"--output=/out dir\" back\\slash ");
  // The program's path is quoted by the same rule as the arguments.
  EXPECT_EQ(runner::format_command(executor::TaskSpec("/opt/my tools/pytest", "/p")), "\"/opt/my tools/pytest\"");
}

}  // namespace
