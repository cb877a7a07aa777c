/*
 * Checks how a TaskSpec gathers a program, arguments, environment and working directory and turns
 * them into a Command, and how a Command reports exits, kills and failed starts. The first tests
 * look only at the text and fields of the spec; the later ones start real processes. There the
 * child's piped output is read to its end before the wait.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "common/fd.h"
#include "executor/task_spec.h"
#include "support/temp_dir.h"

namespace {

// Reads until end of file, which comes only when every writer has closed its end of the pipe. A
// read error also stops it and gives the text so far.
std::string read_all(common::Fd fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

TEST(TaskSpec, DisplayIsAPlainJoin) {
  EXPECT_EQ(executor::TaskSpec("npx", "/").display(), "npx");
  executor::TaskSpec spec("npx", "/");
  spec.add_args({"playwright", "test", "--workers", "2"});
  EXPECT_EQ(spec.display(), "npx playwright test --workers 2");
  executor::TaskSpec gap("git", "/");
  gap.arg("a").arg("").arg(std::string("b"));
  // The empty argument still gets its separators, hence the two spaces; such text cannot be split
  // back into the arguments.
  EXPECT_EQ(gap.display(), "git a  b");
}

TEST(TaskSpec, LaterEnvValuesReplaceEarlierOnes) {
  executor::TaskSpec spec("node", "/");
  spec.add_env("A", "1").add_env("A", "2").add_env("B", "x");
  spec.add_envs({{"B", "y"}, {"C", "z"}});
  EXPECT_EQ(spec.env.size(), 3u);
  EXPECT_EQ(spec.env.at("A"), "2");
  EXPECT_EQ(spec.env.at("B"), "y");
  EXPECT_EQ(spec.env.at("C"), "z");
}

TEST(TaskSpec, PathsBecomeLossyTextExceptTheWorkingDirectory) {
  const std::filesystem::path odd = std::string(
      "/tmp/bad\xff"
      "name");
  executor::TaskSpec spec("ls", odd);
  spec.arg(odd).add_env("P", odd);
  EXPECT_EQ(spec.args.at(0), "/tmp/bad\xEF\xBF\xBDname");
  EXPECT_EQ(spec.env.at("P"), "/tmp/bad\xEF\xBF\xBDname");
  // The directory has to be entered by its real name, and a replaced byte would name another one.
  EXPECT_EQ(spec.cwd.native(), odd.native());
  EXPECT_EQ(executor::TaskSpec(odd, "/").program, "/tmp/bad\xEF\xBF\xBDname");
}

TEST(TaskSpec, CommandKeepsTheInheritedEnvironmentAndRunsInCwd) {
  test_support::TempDir dir;
  ::setenv("OMBRIX_TEST_INHERITED", "kept", 1);
  ::setenv("OMBRIX_TEST_REPLACED", "old", 1);
  executor::TaskSpec spec("sh", dir.path());
  spec.add_args({"-c",
                 "printf '%s|%s|%s|%s' \"$OMBRIX_TEST_INHERITED\" \"$OMBRIX_TEST_REPLACED\" "
                 "\"$OMBRIX_TEST_ADDED\" \"$(pwd)\""});
  spec.add_env("OMBRIX_TEST_REPLACED", "new").add_env("OMBRIX_TEST_ADDED", "added");
  auto command = spec.to_command();
  command.stdout_mode(executor::Stdio::kPipe).stdin_mode(executor::Stdio::kNull);
  auto child = command.spawn();
  ASSERT_TRUE(child.ok()) << child.error().to_string();
  // Reading comes before the wait because a child that fills the pipe blocks until someone reads,
  // and would then not exit.
  const std::string out = read_all(child->take_stdout());
  auto status = child->wait();
  ASSERT_TRUE(status.ok());
  EXPECT_TRUE(status->success());
  // The temporary directory may be reached through a symbolic link, so the resolved path is
  // compared.
  EXPECT_EQ(out, "kept|new|added|" + std::filesystem::canonical(dir.path()).string());
  ::unsetenv("OMBRIX_TEST_INHERITED");
  ::unsetenv("OMBRIX_TEST_REPLACED");
}

TEST(Command, ReportsExitCodesSignalsAndStartFailures) {
  auto three = executor::Command("sh").arg("-c").arg("exit 3").spawn();
  ASSERT_TRUE(three.ok());
  auto st = three->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code(), 3);
  EXPECT_FALSE(st->success());

  auto killed = executor::Command("sleep").arg("30").spawn();
  ASSERT_TRUE(killed.ok());
  ASSERT_TRUE(killed->kill().ok());
  st = killed->wait();
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->code(), std::nullopt);
  EXPECT_EQ(st->signal(), SIGKILL);
  EXPECT_TRUE(killed->kill().ok());  // reaped: nothing is signalled any more

  auto missing = executor::Command("ombrix-no-such-program").spawn();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().to_string(), "No such file or directory");
}

}  // namespace
