/*
 * Launches two fakes through the executor and checks that each gives its own canned answer, keeps
 * its own record of runs, and leaves PATH as it was.
 */
#include "support/fake_program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "executor/process.h"

namespace {

// Starts `program` the way the executor does (a PATH search by posix_spawnp) and answers
// its exit code and standard output.
std::pair<int, std::string> run(const std::string& program, const std::vector<std::string>& args) {
  executor::Command command(program);
  for (const auto& a : args) command.arg(a);
  command.stdin_mode(executor::Stdio::kNull).stdout_mode(executor::Stdio::kPipe);
  auto child = command.spawn();
  if (!child.ok()) return {-1, child.error().to_string()};
  const common::Fd out = child->take_stdout();
  std::string text;
  char buf[256];
  // Drain the pipe before wait(): a child with more output than the pipe holds would block and
  // never exit.
  for (ssize_t n; (n = ::read(out.get(), buf, sizeof buf)) > 0;) text.append(buf, n);
  auto status = child->wait();
  return {status.ok() && status->code() ? *status->code() : -1, text};
}

TEST(FakeProgram, SeveralFakesStandFirstOnPathAndRecordTheirRuns) {
  // Copied, since setenv may invalidate the pointer getenv returns.
  const std::string before = ::getenv("PATH");
  {
    test_support::FakeProgram git("git");
    // Its PATH extends the one git set, so both are found; destruction in reverse order undoes the
    // two changes.
    test_support::FakeProgram docker("docker");
    git.answer("abc123\n");
    docker.answer("", 125, "no such image\n");

    EXPECT_EQ(run("git", {"rev-parse", "HEAD"}), (std::pair<int, std::string>{0, "abc123\n"}));
    EXPECT_EQ(run("docker", {"run", "--rm", "a b"}), (std::pair<int, std::string>{125, ""}));
    // An empty argument still counts, because each is NUL-terminated: "pull\0\0" reads back as
    // two.
    EXPECT_EQ(run("docker", {"pull", ""}).first, 125);

    EXPECT_EQ(git.argv(), (std::vector<std::string>{"rev-parse", "HEAD"}));
    EXPECT_EQ(docker.argv(), (std::vector<std::string>{"pull", ""}));
    EXPECT_EQ(git.runs(), 1u);
    EXPECT_EQ(docker.runs(), 2u);
    EXPECT_EQ(docker.input(), "");  // standard input was /dev/null
  }
  EXPECT_EQ(::getenv("PATH"), before);  // restored when the fakes go
}

}  // namespace
