// The terminal run's operations: the Node.js check and its installers (fake tools on a
// PATH of their own), and the env-file loading with its console lines.
#include "adapters/terminal.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/hex.h"
#include "http/peers.h"
#include "runner/failure_hints.h"
#include "support/fake_program.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::FakeProgram;
using test_support::ScopedEnv;
using test_support::TempDir;

// A PATH holding only what the fake tools and the installers need, so that the real
// node, brew and apt-get of the machine are out of reach.
class BarePath {
 public:
  // PATH is replaced whole, so this object has to be made before the fake programs, which put
  // their folders in front of it; made later, it would hide them. NVM_DIR leads to an empty
  // folder, so an nvm set up on the machine isn't picked up either.
  BarePath() : path_("PATH", tools_.path().string()), nvm_("NVM_DIR", nvm_dir_.path().string()) {
    for (const char* tool : {"dirname", "cat", "bash", "curl"}) {
      fs::create_symlink(fs::path("/usr/bin") / tool, tools_.path() / tool);
    }
  }
  const fs::path& nvm_dir() const { return nvm_dir_.path(); }

 private:
  // The order of the members matters. The folders are made first because the variables take their
  // paths, and they go last, so both variables have their old values back before the folders
  // vanish.
  TempDir tools_, nvm_dir_;
  ScopedEnv path_, nvm_;
};

// The same words end the check when no installer exists and when the downloaded script is refused.
const std::string kFinal =
    "Could not auto-install Node.js. Please install Node.js LTS manually from https://nodejs.org/en/download";

// The exit code of node --version is the whole test. On success nothing is printed and no
// installer is touched, although brew could be found.
TEST(CheckNode, AWorkingNodeStartsNoInstaller) {
  BarePath bare;
  FakeProgram node("node");
  FakeProgram brew("brew");
  testing::internal::CaptureStdout();
  EXPECT_TRUE(adapters::check_node().ok());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(node.argv(), (std::vector<std::string>{"--version"}));
  EXPECT_FALSE(brew.ran());
}

TEST(CheckNode, HomebrewThenNvmThenTheFinalMessage) {
  {
    BarePath bare;
    FakeProgram node("node");
    node.answer("", 127);
    FakeProgram brew("brew");
    // Running this script leaves a marker file. Its absence afterwards proves that a successful
    // Homebrew ends the search before nvm is tried.
    std::ofstream(bare.nvm_dir() / "nvm.sh") << "touch '" << (bare.nvm_dir() / "nvm-ran").string() << "'\n";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(adapters::check_node().ok());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Node.js not found - installing LTS...\n\n");
    // Two runs were made and argv shows the last. The fake node goes on answering 127, so the
    // result rests on brew's success and not on a second look at node.
    EXPECT_EQ(brew.runs(), 2u);
    EXPECT_EQ(brew.argv(), (std::vector<std::string>{"install", "node@22"}));
    EXPECT_FALSE(fs::exists(bare.nvm_dir() / "nvm-ran"));
  }
  {
    // The script's path reaches the shell as an argument: a folder name full of shell
    // syntax is only a name.
    BarePath bare;
    FakeProgram node("node");
    // Any failing answer means no usable node: 1 is treated like the 127 of the block before.
    node.answer("", 1);
    const fs::path odd = bare.nvm_dir() / "it's $(touch pwned) \"x\"";
    fs::create_directories(odd);
    ScopedEnv nvm_dir("NVM_DIR", odd.string());
    // nvm is a shell function here, as it is in the real script, so nvm.sh has to be sourced and
    // nvm called in that same shell. The function writes down its arguments.
    std::ofstream(odd / "nvm.sh") << "nvm() { echo \"$@\" > '" << (bare.nvm_dir() / "args").string() << "'; }\n";
    testing::internal::CaptureStdout();
    EXPECT_TRUE(adapters::check_node().ok());
    testing::internal::GetCapturedStdout();
    std::ifstream args(bare.nvm_dir() / "args");
    std::string line;
    std::getline(args, line);
    EXPECT_EQ(line, "install --lts");
    EXPECT_FALSE(fs::exists("pwned"));
  }
  {
    // No brew, no nvm.sh and no apt-get are within reach, so every way fails and the final message
    // is the error.
    BarePath bare;
    FakeProgram node("node");
    node.answer("", 1);
    testing::internal::CaptureStdout();
    auto st = adapters::check_node();
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().to_string(), kFinal);
  }
}

TEST(CheckNode, TheAptSetupScriptRunsOnlyWithItsDigest) {
  test_support::NoProxy no_proxy;
  test_support::PythonPeer server{{test_support::source_file("tests/http/fake_http_server.py")}};
  BarePath bare;
  FakeProgram node("node");
  node.answer("", 1);
  FakeProgram apt("apt-get");
  // On the call with -E the fake copies the file given as third argument, so the test can later
  // compare what would have been run with what the server sent.
  FakeProgram sudo("sudo", "[ \"$1\" = -E ] && cat \"$3\" > \"$d/script\"\n");
  ScopedEnv url("OMBRIX_NODE_SETUP_URL", "http://127.0.0.1:" + std::to_string(server.port()) + "/final");

  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto refused = adapters::check_node();
  testing::internal::GetCapturedStdout();
  // The reason for the refusal goes to standard error, while the returned error keeps the general
  // advice. sudo must not have been started at all by then.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("does not have the expected SHA-256 digest"),
            std::string::npos);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(), kFinal);
  EXPECT_FALSE(sudo.ran());

  // The server answers /final with the text "final", so the digest of that word is the one that
  // lets the script through.
  ScopedEnv digest("OMBRIX_NODE_SETUP_SHA256", common::hex::sha256("final"));
  testing::internal::CaptureStdout();
  auto installed = adapters::check_node();
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(installed.ok()) << installed.error().to_string();
  // The first run hands over the setup script and the second installs the package. argv shows the
  // second; the copied script checked below proves the first.
  EXPECT_EQ(sudo.runs(), 2u);
  EXPECT_EQ(sudo.argv(), (std::vector<std::string>{"apt-get", "install", "-y", "nodejs"}));
  std::ifstream saved(sudo.dir() / "script");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(saved), {}), "final");
}

TEST(RunTests, ARunWithoutAReportCountsOneFailureAndExplainsWhy) {
  TempDir project, out;
  std::ofstream(project.path() / "package.json") << "{}";
  fs::create_directories(project.path() / "tests");
  // A test.only is what makes focused_test_hint find something. Without it the hint dereferenced
  // below would be empty.
  std::ofstream(project.path() / "tests" / "a.spec.ts") << "test.only('x', () => {});\n";
  FakeProgram npx("npx");
  npx.answer("", 1);
  runner::RunConfig config;
  config.project_dir = project.path();
  config.out_dir = out.path();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  auto report = adapters::run_tests(config);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Running Playwright tests...\n\n\n");
  // The explanations go to standard error in this order: first why there is no report, then the
  // focused test.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), runner::missing_report_hint(config::Runtime::kNode, 1) + "\n" +
                                                        *runner::focused_test_hint(project.path()) + "\n");
  ASSERT_TRUE(report.ok());
  EXPECT_EQ(adapters::stats_of(*report).unexpected, 1u);
  EXPECT_EQ(npx.argv().at(0), "playwright");
}

// A config with a json reporter: like Playwright, the fake writes its report to the file
// PLAYWRIGHT_JSON_OUTPUT_NAME names, else to standard output after the list.
TEST(ListTests, PrintsOnlyTheListAndLeavesNoReportBehind) {
  TempDir project, out;
  std::ofstream(project.path() / "package.json") << "{}";
  FakeProgram npx("npx",
                  "echo '  a.spec.ts:3:1 > adds'\n"
                  "if [ -n \"$PLAYWRIGHT_JSON_OUTPUT_NAME\" ]; then\n"
                  "  echo '{\"suites\":[]}' > \"$PLAYWRIGHT_JSON_OUTPUT_NAME\"\n"
                  "  echo \"$PLAYWRIGHT_JSON_OUTPUT_NAME\" > \"$d/report-path\"\n"
                  "else echo '{\"suites\":[]}'; fi\n");
  runner::RunConfig config;
  config.project_dir = project.path();
  config.out_dir = out.path();
  testing::internal::CaptureStdout();
  auto listed = adapters::list_tests(config);
  // The JSON is absent from the output, so the fake was given a file name to write to. Without the
  // variable it would have printed the JSON after the list.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Available tests:\n\n  a.spec.ts:3:1 > adds\n");
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(npx.argv().at(2), "--list");
  std::ifstream report_path(npx.dir() / "report-path");
  std::string written;
  std::getline(report_path, written);
  // An empty path never exists, so the check after this one would pass without proving anything if
  // no report path had been recorded.
  ASSERT_FALSE(written.empty());
  EXPECT_FALSE(fs::exists(written));
  // The output folder stays untouched too, so listing can't disturb the results of an earlier run.
  EXPECT_TRUE(fs::is_empty(out.path()));
}

TEST(LoadEnvFiles, PrintsWhatItLoadedAndRefusesAMissingEnvironment) {
  TempDir project;
  testing::internal::CaptureStdout();
  // With no environment named, a missing .env is no error: nothing is printed and the result is an
  // empty map.
  auto none = adapters::load_env_files(project.path(), std::nullopt, ".env_");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  std::ofstream(project.path() / ".env") << "A=1\nB=2\n";
  std::ofstream(project.path() / ".env_staging") << "B=3\nC=4\n";
  testing::internal::CaptureStdout();
  // The file's name is the prefix followed by the environment, .env_ and staging. It is laid over
  // .env: A=1, B=2 and then B=3, C=4 give A=1, B=3, C=4. Each file reports two variables, but the
  // total is 3 because B is shared.
  auto merged = adapters::load_env_files(project.path(), "staging", ".env_");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "  Loaded .env (2 vars)\n  Loaded .env_staging (2 vars)\n  Total env vars: 3\n\n");
  ASSERT_TRUE(merged.ok());
  EXPECT_EQ(merged->at("B"), "3");

  testing::internal::CaptureStdout();
  // A named environment must have its file. The common .env is loaded and reported before that is
  // noticed, so its line appears, but no total follows.
  auto missing = adapters::load_env_files(project.path(), "qa", ".env_");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  Loaded .env (2 vars)\n");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "Environment file .env_qa not found in '" + project.path().string() + "'");
}

}  // namespace
