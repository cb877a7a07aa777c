// The tool probes: real children (fake tools first on PATH), standard input on the null
// device, the kill at the limit, and the answers kept for the life of the process (shown
// in a fresh process of its own each, since the answers are process-wide).
#include "executor/capabilities.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_program.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(Capabilities, AProbeAnswersByHowTheToolEnded) {
  struct Case {
    std::string tool;
    std::string extra;  // shell lines of the fake before it answers
    int code;
    bool started, available;
  };
  const Case cases[] = {
      {"ombrix-probe-ok", "", 0, true, true},
      {"ombrix-probe-fails", "", 2, true, false},
      {"ombrix-probe-killed", "kill -9 $$\n", 0, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    test_support::FakeProgram tool(c.tool, "readlink /proc/$$/fd/0 > \"$d/stdin-is\"\n" + c.extra);
    tool.answer("1.0\n", c.code);
    const auto run = executor::run_probe(c.tool, "--version");
    EXPECT_EQ(run.started, c.started);
    EXPECT_EQ(executor::probe(c.tool, "--version"), c.available);
    EXPECT_EQ(tool.argv(), std::vector<std::string>{"--version"});
    EXPECT_EQ(test_support::read_file(tool.dir() / "stdin-is"), "/dev/null\n");
  }
  const auto missing = executor::run_probe("ombrix-no-such-tool", "--version");
  EXPECT_FALSE(missing.started);
  EXPECT_FALSE(executor::probe("ombrix-no-such-tool", "--version"));
}

TEST(Capabilities, AToolThatHangsCountsAsMissingAfterTheLimit) {
  // The fake's child keeps the group busy too: the kill must take the whole group.
  test_support::FakeProgram hung("ombrix-probe-hangs", "sleep 120 & sleep 120\n");
  const auto start = Clock::now();
  EXPECT_FALSE(executor::probe("ombrix-probe-hangs", "--version"));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, executor::kProbeLimit);
  EXPECT_LT(took, executor::kProbeLimit + 3s);

  const auto quick = executor::run_probe("ombrix-probe-hangs", "--version", 200ms);
  EXPECT_TRUE(quick.started);
  EXPECT_FALSE(quick.status.has_value());
}

// In a fresh process, so that no earlier probe has been kept, with a PATH that holds the
// utilities the fakes use and none of the real tools.
class CapabilitiesFresh : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const char* tool : {"sh", "cat", "dirname", "readlink"}) {
      std::filesystem::create_symlink(std::filesystem::path("/bin") / tool, utilities_.path() / tool);
    }
  }
  test_support::TempDir utilities_;
  test_support::ScopedEnv path_{"PATH", utilities_.path().string()};
};

using Missing = std::vector<std::string>;

// Each body runs in a process of its own and answers through its exit status.
[[noreturn]] void exit_with(bool ok) { std::exit(ok ? 0 : 1); }

void neither_then_kept() {
  const bool none = executor::allure_missing() == Missing{"java", "allure"};
  test_support::FakeProgram allure("allure");
  // Installing a tool later changes nothing while the process lives.
  exit_with(none && executor::allure_missing() == Missing{"java", "allure"} && !executor::is_allure_available());
}

void both_present() {
  test_support::FakeProgram allure("allure");
  test_support::FakeProgram java("java");
  java.answer("", 0, "openjdk version \"17\"\n");
  exit_with(executor::allure_missing().empty() && executor::is_java_available());
}

void allure_fails() {
  test_support::FakeProgram allure("allure");
  allure.answer("", 1);
  exit_with(executor::allure_missing() == Missing{"java", "allure"});
}

void java_only() {
  test_support::FakeProgram java("java");
  exit_with(executor::allure_missing() == Missing{"allure"});
}

TEST_F(CapabilitiesFresh, AllureNeedsJavaAndAllureAndAnswersAreKept) {
  EXPECT_EXIT(neither_then_kept(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(both_present(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(allure_fails(), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(java_only(), ::testing::ExitedWithCode(0), "");
}

void keygen_rejecting_its_argument() {
  test_support::FakeProgram keygen("ssh-keygen");
  keygen.answer("", 1, "unknown option -- ?\n");
  exit_with(executor::is_ssh_keygen_available());
}

TEST_F(CapabilitiesFresh, SshKeygenCountsWhenItStartsWhateverItsStatus) {
  EXPECT_EXIT(exit_with(!executor::is_ssh_keygen_available()), ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(keygen_rejecting_its_argument(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
