// The git runner: temporary names, the credential environments and their clean-up, the
// askpass script's answers, and the logged git step.
#include "git/git_runner.h"

#include <sys/stat.h>

#include <set>

#include <gtest/gtest.h>

#include "support/fake_program.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

// Looks at the entry itself and does not follow a link. The mask drops the file type bits, and the
// zeroed struct makes a failed lookup return 0, which matches none of the modes expected below.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Counts direct children only, hidden ones included, so 0 means that the folder is really empty.
std::size_t entries(const fs::path& dir) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator()));
}

// Runs the askpass script the way git does, with the prompt as its argument.
std::string ask(const git::GitCredEnv& env, const std::string& prompt) {
  // Relies on GIT_ASKPASS being the first pair. The script gets the same pairs as its environment,
  // because it reads the user and the secret from there.
  std::vector<std::string> args = {prompt};
  auto run = git::run_tool(env.env()[0].second, args, std::nullopt, env.env(), std::chrono::seconds(10));
  return run.ok() ? run->out : "not run";
}

TEST(GitRunner, TemporaryNamesNeverRepeat) {
  std::set<fs::path> seen;
  // The set drops duplicates, so one repeated name would leave fewer than 1000 entries.
  for (int i = 0; i < 1000; ++i) seen.insert(git::unique_temp_dir("p"));
  EXPECT_EQ(seen.size(), 1000u);
  EXPECT_TRUE(seen.begin()->filename().string().starts_with("p-"));
}

TEST(GitRunner, HttpsEnvironmentAnswersPromptsAndCleansUp) {
  TempDir tmp;
  // Temporary files now go to a folder of the test's own, so whatever a credential environment
  // leaves behind can be counted.
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  fs::path script;
  {
    // The secret holds a quote, a space and a dollar sign, which a shell would change if the
    // script expanded it carelessly. The last answer below must return it byte for byte.
    auto env = git::GitCredEnv::setup(test_support::test_keys(), config::GitAuth::https(),
                                      git::HttpsCreds{"ann", "t0k'en $x"});
    ASSERT_TRUE(env.ok()) << env.error().to_string();
    ASSERT_EQ(env->paths().size(), 2u);
    script = env->paths()[0];
    EXPECT_EQ(script.filename(), "askpass.sh");
    // The folder is listed after the script inside it.
    EXPECT_EQ(env->paths()[1], script.parent_path());
    EXPECT_TRUE(script.parent_path().filename().string().starts_with("trevane-askpass-"));
    // Only the owner may enter the folder or read the script, and the script needs its execute bit
    // because git starts it as a program.
    EXPECT_EQ(mode_of(script.parent_path()), 0700u);
    EXPECT_EQ(mode_of(script), 0700u);
    EXPECT_EQ(test_support::read_file(script), std::string(git::kAskpassScript));
    const git::EnvPairs want = {
        {"GIT_ASKPASS", script.string()}, {"GIT_TRV_USER", "ann"}, {"GIT_TRV_SECRET", "t0k'en $x"}};
    EXPECT_EQ(env->env(), want);
    // The start of the prompt decides, in either letter case. The password prompt also contains
    // the user name, yet it must get the secret.
    EXPECT_EQ(ask(*env, "Username for 'https://h': "), "ann");
    EXPECT_EQ(ask(*env, "username:"), "ann");
    EXPECT_EQ(ask(*env, "Password for 'https://ann@h': "), "t0k'en $x");
  }
  // The environment went out of scope with the block above, and that alone must remove both the
  // script and its folder.
  EXPECT_EQ(entries(tmp.path()), 0u);

  // Missing credentials are no error: the two variables are set but empty, so git gets empty
  // answers and not a prompt.
  auto empty = git::GitCredEnv::setup(test_support::test_keys(), config::GitAuth::https(), std::nullopt);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->env()[1].second, "");
  EXPECT_EQ(empty->env()[2].second, "");
}

TEST(GitRunner, SshEnvironmentHoldsThePrivateKey) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  {
    // An SSH setup without a private key fails before it creates anything, as the empty folder
    // shows.
    auto missing = git::GitCredEnv::setup(test_support::test_keys(), config::GitAuth::ssh("pub", ""), std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().to_string(), "No SSH private key configured - generate one first.");
    EXPECT_EQ(entries(tmp.path()), 0u);

    // A stored key that is plain text is written out as it stands. The SSH clone test in
    // repository_test.cpp covers a key that was stored encrypted.
    auto env = git::GitCredEnv::setup(test_support::test_keys(), config::GitAuth::ssh("pub", "KEY TEXT"), std::nullopt);
    ASSERT_TRUE(env.ok());
    const fs::path key = env->paths()[0];
    EXPECT_EQ(key.filename(), "id_ed25519");
    // OpenSSH refuses a private key that other users can read, so a wider mode would break every
    // connection.
    EXPECT_EQ(mode_of(key), 0600u);
    EXPECT_EQ(mode_of(key.parent_path()), 0700u);
    EXPECT_EQ(test_support::read_file(key), "KEY TEXT");
    ASSERT_EQ(env->env().size(), 1u);
    EXPECT_EQ(env->env()[0].first, "GIT_SSH_COMMAND");
    // Git hands this command to a shell, hence the quotes around the path. BatchMode stops ssh
    // from waiting for a passphrase or password, and accept-new takes the key of an unknown host
    // but still refuses a changed one.
    EXPECT_EQ(
        env->env()[0].second,
        "ssh -i \"" + key.string() + "\" -o IdentitiesOnly=yes -o StrictHostKeyChecking=accept-new -o BatchMode=yes");
  }
  EXPECT_EQ(entries(tmp.path()), 0u);
  // A temporary folder whose name a shell would expand stays one word.
  EXPECT_EQ(git::ssh_command("/t/a\"b$c`d\\e/k").substr(0, 24), "ssh -i \"/t/a\\\"b\\$c\\`d\\\\e");
}

TEST(GitRunner, LoggedStepLogsCommandThenOutput) {
  test_support::GitRemote repo;
  std::string log;
  const git::LogSink sink = [&](std::string_view s) { log += s; };
  ASSERT_TRUE(git::logged_step(repo.work(), {}, {"log", "-1", "--pretty=%s"}, sink).ok());
  // The command line comes first, marked with a dollar sign, then git's output; "first" is the
  // subject of the repository's commit.
  EXPECT_EQ(log, "$ git log -1 --pretty=%s\nfirst\n");

  log.clear();
  auto failed = git::logged_step(repo.work(), {}, {"checkout", "no-such-branch"}, sink);
  ASSERT_FALSE(failed.ok());
  // The error names only the subcommand. Git's own explanation goes to the log, checked next.
  EXPECT_EQ(failed.error().to_string(), "git checkout failed");
  EXPECT_TRUE(log.starts_with("$ git checkout no-such-branch\nerror: ")) << log;

  log.clear();
  TempDir empty_path;
  // With an empty folder as PATH, git can't be found. This has to come last, as the steps above
  // need the real git.
  ScopedEnv path("PATH", empty_path.path().string());
  auto not_started = git::logged_step(repo.work(), {}, {"status"}, sink);
  ASSERT_FALSE(not_started.ok());
  EXPECT_EQ(not_started.error().headline(), "Failed to run git");
  // The command is logged before the start is tried, so it stands in the log even though nothing
  // ran.
  EXPECT_EQ(log, "$ git status\n");
}

TEST(GitRunner, RepositoryRoot) {
  test_support::GitRemote repo;
  fs::create_directories(repo.work() / "sub");
  // Git reports the path with links resolved, and the temporary folder may itself lie behind a
  // link, so the canonical form is compared.
  EXPECT_EQ(git::repository_root(repo.work() / "sub"), fs::canonical(repo.work()));
  TempDir plain;
  // Holds only while the temporary folder isn't itself inside a repository, because git searches
  // upwards.
  EXPECT_EQ(git::repository_root(plain.path()), std::nullopt);
}

}  // namespace
