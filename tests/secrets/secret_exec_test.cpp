/*
 * Runs ExecProvider against small shell scripts and checks what it passes to them, what it accepts
 * from their output and how it reports failure. Each Helper writes a script into its own temporary
 * folder, and the script logs its last argument there, so a test can count the runs and see the
 * path each one received. The later tests cover exit codes, output on stderr, programs that cannot
 * start and the time limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "secrets/secret_exec.h"
#include "support/process_state.h"
#include "support/temp_dir.h"

namespace {

using secrets::ExecProvider;

// A helper script in its own folder; it records its last argument and each run there.
class Helper {
 public:
  // The script first appends its last argument to the runs file: $# is the argument count, so the
  // eval expands the parameter of that number. The body follows and can use $D for the folder, as
  // the time limit test does to store a process id.
  explicit Helper(const std::string& body) {
    path_ = dir_ / "helper.sh";
    test_support::write_file(path_, "#!/bin/sh\nD='" + dir_.path().string() +
                                        "'\nprintf '%s\\n' \"$(eval echo \\${$#})\" >> \"$D/runs\"\n" + body + "\n");
    ::chmod(path_.c_str(), 0755);
  }
  std::string path() const { return path_.string(); }
  std::string dir() const { return dir_.path().string(); }
  std::string runs() const { return test_support::read_file(dir_ / "runs"); }

  // The empty first entry is dropped, which leaves /bin/sh as the program. Error messages
  // therefore name /bin/sh and not the script.
  ExecProvider provider(std::uint32_t timeout = 20) const {
    return *ExecProvider::create({"", "/bin/sh", path()}, timeout);
  }

 private:
  test_support::TempDir dir_;
  std::filesystem::path path_;
};

TEST(ExecProvider, KeepsNonEmptyEntriesAndRaisesAZeroLimit) {
  auto p = ExecProvider::create({"", " ", "", "--x"}, 0);
  ASSERT_TRUE(p.has_value());
  // Only entries of length zero are dropped; a single space is kept as an argument.
  EXPECT_EQ(p->command(), (std::vector<std::string>{" ", "--x"}));
  EXPECT_EQ(p->timeout(), std::chrono::seconds(1));
  EXPECT_FALSE(ExecProvider::create({"", ""}, 5).has_value());
  EXPECT_FALSE(ExecProvider::create({}, 5).has_value());
}

TEST(ExecProvider, ReadsStringMembersAndPassesThePathWithoutFieldOrVersion) {
  // The shell's printf turns \377 into the raw byte 0xFF, which is not valid UTF-8. The number and
  // the null are left out of the result, so two of the four members remain.
  Helper h(R"(printf '{"user": "app", "port": 5432, "odd": "\377", "n": null}')");
  const auto p = h.provider();
  auto all = p.resolve_all("vault://kv/team/app#user?version=2");
  ASSERT_TRUE(all.ok()) << all.error().to_string();
  EXPECT_EQ(all->size(), 2u);
  EXPECT_EQ(all->at("user"), "app");
  EXPECT_EQ(all->at("odd"), "\xEF\xBF\xBD");  // invalid UTF-8 read lossily
  EXPECT_EQ(h.runs(), "vault://kv/team/app\n");

  auto user = p.resolve("vault://kv/team/app#user");
  ASSERT_TRUE(user.ok());
  EXPECT_EQ(*user, "app");
  // A member that is not a string is reported just like one that is absent.
  auto port = p.resolve("vault://kv/team/app#port");
  ASSERT_FALSE(port.ok());
  EXPECT_EQ(port.error().to_string(), "Field 'port' is not in what the helper returned for kv/team/app");
  // Nothing is cached: resolve_all and both resolve calls each ran the helper, including the one
  // that failed on its field.
  EXPECT_EQ(h.runs(), "vault://kv/team/app\nvault://kv/team/app\nvault://kv/team/app\n");

  auto no_field = p.resolve("vault://kv/team/app");
  ASSERT_FALSE(no_field.ok());
  EXPECT_EQ(no_field.error().to_string(), "vault://kv/team/app names a path, not a field");
  auto bad = p.resolve_all("kv/team/app");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "A vault reference must start with vault://");
  EXPECT_EQ(h.runs().size(), 3 * std::string("vault://kv/team/app\n").size());  // nothing ran
}

TEST(ExecProvider, RefusesOutputThatIsNotAnObject) {
  const std::pair<const char*, const char*> cases[] = {
      {"echo '[]'", "/bin/sh must print a JSON object of field to value"},
      {"true", "/bin/sh printed something that is not JSON: "},
      {"echo '{\"a\": '", "/bin/sh printed something that is not JSON: "},
  };
  // The second body prints nothing, and empty output counts as invalid JSON, not as an empty
  // object.
  for (const auto& [body, message] : cases) {
    Helper h(body);
    auto r = h.provider().resolve_all("vault://kv/a");
    ASSERT_FALSE(r.ok()) << body;
    // Only the start is compared, because the parser's own detail follows the colon.
    EXPECT_EQ(r.error().to_string().substr(0, std::string(message).size()), message) << body;
  }
}

TEST(ExecProvider, ReportsExitStatusAndNeverShowsStderrText) {
  {
    Helper h("echo 'token s3cr3t-value' >&2; exit 3");
    testing::internal::CaptureStderr();
    auto r = h.provider().resolve_all("vault://kv/a");
    const std::string console = testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(),
              "/bin/sh exited with 3 (its stderr is in the server log, not here - it may contain "
              "the secret it failed to fetch)");
    // The count covers the 18 characters of the text and the newline that echo adds.
    EXPECT_EQ(console, "  [secrets] /bin/sh wrote 19 bytes to stderr (not shown: it may contain a secret)\n");
    EXPECT_EQ(console.find("s3cr3t"), std::string::npos);
  }
  {
    // The shell kills itself with a signal and so has no exit code; the provider reports -1
    // instead.
    Helper h("kill -9 $$");
    auto r = h.provider().resolve_all("vault://kv/a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string().rfind("/bin/sh exited with -1 (", 0), 0u);
  }
  {
    Helper h("echo warning >&2; echo '{\"a\":\"1\"}'");
    testing::internal::CaptureStderr();
    auto r = h.provider().resolve_all("vault://kv/a");
    const std::string console = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->at("a"), "1");
    // A successful run also reports its stderr size: 7 letters and a newline make 8 bytes.
    EXPECT_EQ(console, "  [secrets] /bin/sh wrote 8 bytes to stderr (not shown: it may contain a secret)\n");
  }
}

TEST(ExecProvider, FailsToStartAProgramThatIsMissing) {
  auto p = ExecProvider::create({"/nonexistent/ombrix-helper"}, 5);
  auto r = p->resolve_all("vault://kv/a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "Could not run /nonexistent/ombrix-helper: No such file or directory");
}

TEST(ExecProvider, TimeLimitKillsTheWholeGroup) {
  // Sleeps past the limit, with a grandchild of its own.
  Helper slow("sleep 30 & echo $! > \"$D/grandchild\"; wait");
  // The shell waits for its child, so both are still running when the one second ends.
  auto r = slow.provider(1).resolve_all("vault://kv/a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "/bin/sh did not finish within 1s");
  const auto grandchild = std::stoi(test_support::read_file(slow.dir() + "/grandchild"));
  // Killing only the shell would leave the sleep running for its full 30 seconds, so the child is
  // checked by its own process id.
  EXPECT_TRUE(test_support::wait_process_ended(grandchild));

  // Exits at once, but a background process keeps its standard output open.
  Helper holder("sleep 30 & echo $! > \"$D/grandchild\"; echo '{}'");
  // The printed object is complete and valid, but the sleep inherited the pipe, so end of output
  // never comes within the limit. The call must fail, not wait 30 seconds or accept the answer
  // early.
  r = holder.provider(1).resolve_all("vault://kv/a");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "/bin/sh did not finish within 1s");
  const auto background = std::stoi(test_support::read_file(holder.dir() + "/grandchild"));
  EXPECT_TRUE(test_support::wait_process_ended(background));
}

}  // namespace
