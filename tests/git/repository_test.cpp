// Clone, pull and the remote test against real repositories: local bare ones, one served
// by git http-backend behind Basic auth, and one reached through a fake ssh with a real
// ed25519 key; and the checks that run before git does.
#include "git/repository.h"

#include <gtest/gtest.h>

#include "git/ssh_keys.h"
#include "secrets/secret_crypto.h"
#include "support/fake_program.h"
#include "support/git_peers.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

namespace fs = std::filesystem;
using test_support::GitRemote;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::sh;
using test_support::TempDir;
using test_support::write_file;

// Local remotes need the file protocol, which servers never allow.
class LocalRemotes : public testing::Test {
 protected:
  // The protocol list is shared by the whole process. Widening it here lets these tests clone from
  // plain paths.
  LocalRemotes() { git::set_allowed_protocols("file:https:http:ssh"); }
  // Puts the default back after each test. Without this, tests that expect a local path to be
  // refused would depend on the order they run in.
  ~LocalRemotes() override { git::set_allowed_protocols(std::string(git::kDefaultProtocols)); }
  std::string log_;
  // Appends to the log of this object, which stays uncleared within a test, so a check on the
  // start of the log sees the first call. The lambda holds the object's address, so the object
  // must outlive its use.
  git::LogSink sink_ = [this](std::string_view s) { log_ += s; };
};

// The result file goes beside the checkout, not into it, so the work tree stays as git left it.
// The folder's parent must therefore be writable.
std::string short_head(const fs::path& dir) {
  sh("git -C " + dir.string() + " rev-parse --short HEAD > " + dir.string() + "/../head.txt");
  std::string h = read_file(dir / ".." / "head.txt");
  return h.substr(0, h.find('\n'));
}

TEST(GitRemoteChecks, TransportsAsThePolicyNamesThem) {
  // Outer blanks are dropped and the scheme keeps its letter case. Without a scheme, a colon
  // before the first slash means the host:path form and so ssh, while in "./a:b" the slash comes
  // first and it is a file. The double colon names a git remote helper, here one that would run a
  // command.
  const std::pair<const char*, const char*> cases[] = {
      {"https://h/r.git", "https"}, {" http://h/r ", "http"}, {"HTTP://h/r", "HTTP"},
      {"ssh://git@h/r", "ssh"},     {"git+ssh://h/r", "ssh"}, {"git@h:team/r.git", "ssh"},
      {"h:r.git", "ssh"},           {"/srv/r.git", "file"},   {"./a:b", "file"},
      {"file:///srv/r", "file"},    {"git://h/r", "git"},     {"ext::sh -c x", "ext"},
  };
  for (const auto& [remote, transport] : cases) EXPECT_EQ(git::transport_of(remote), transport) << remote;
  EXPECT_EQ(git::transport_refusal("https://h/r"), std::nullopt);
  EXPECT_EQ(git::transport_refusal("git@h:r"), std::nullopt);
  // The refusal names both the transport and the list in force, which here is the default one.
  EXPECT_EQ(git::transport_refusal("ext::sh -c x"),
            "The git transport 'ext' is not allowed on this server (OMBRIX_GIT_ALLOW_PROTOCOL allows https:http:ssh).");
  // The clone refuses such a remote before it creates anything.
  TempDir base;
  // Needs the default protocol list, which the LocalRemotes fixture restores after its own tests.
  EXPECT_EQ(
      git::clone(test_support::test_keys(), "/srv/r.git", "", base / "c", config::GitAuth::https(), std::nullopt,
                 [](std::string_view) {})
          .error()
          .to_string(),
      "The git transport 'file' is not allowed on this server (OMBRIX_GIT_ALLOW_PROTOCOL allows https:http:ssh).");
  EXPECT_FALSE(fs::exists(base / "c"));
}

TEST(GitRemoteChecks, UrlFormsAndNames) {
  EXPECT_TRUE(git::is_ssh_url("git@github.example:org/repo.git"));
  EXPECT_TRUE(git::is_ssh_url("ssh://git@host/repo"));
  EXPECT_FALSE(git::is_ssh_url("https://user@host/repo"));
  // Without a user part this form isn't taken for an SSH URL here, although transport_of calls
  // "h:r.git" ssh. The two functions answer different questions and can't replace each other.
  EXPECT_FALSE(git::is_ssh_url("host:path/repo"));
  EXPECT_FALSE(git::is_ssh_url(""));

  // The first argument is true for HTTPS and false for SSH. Each method refuses the other one's
  // URL and says how to put it right.
  EXPECT_EQ(git::validate_method_url(true, "git@h:r"),
            "HTTPS auth was selected but the remote is an SSH URL. Use an https:// URL or switch to SSH auth.");
  EXPECT_EQ(git::validate_method_url(false, "https://h/r"),
            "SSH auth was selected but the remote is an HTTP(S) URL. Use a git@host:\u2026 / ssh:// URL or switch to "
            "HTTPS auth.");
  EXPECT_EQ(git::validate_method_url(false, "HTTP://h/r"), std::nullopt);
  EXPECT_EQ(git::validate_method_url(true, "https://h/r"), std::nullopt);

  // Blanks are trimmed before the look at the first character, so a space can't hide the hyphen.
  // Git would read such a value as an option.
  EXPECT_EQ(git::leading_hyphen("Branch", " -x"), "Branch may not begin with \"-\".");
  EXPECT_EQ(git::leading_hyphen("Branch", "main"), std::nullopt);

  // Over HTTP any user part counts, because a token may stand alone there. Over ssh only a
  // password does, as "git@" is merely the login name.
  for (const char* secret : {"https://u:tok@h/r", "https://tok@h/r", "HTTP://u@h/r", "ssh://u:pw@h/r"}) {
    EXPECT_EQ(git::remote_credentials_problem(secret), std::string(git::kRemoteHasCredentials)) << secret;
  }
  // An "@" after the host belongs to the path and is no credential.
  for (const char* fine : {"https://h/r@x", "ssh://git@h/r", "git@h:r", "https://h/r"}) {
    EXPECT_EQ(git::remote_credentials_problem(fine), std::nullopt) << fine;
  }

  // Characters outside the accepted set become hyphens and those at the ends are cut: "my
  // project!" turns into "my-project-" and then "my-project".
  EXPECT_EQ(git::checkout_name("my project!"), "my-project");
  // Nothing usable is left of two accented letters, so a fixed name takes over and the folder name
  // is never empty.
  EXPECT_EQ(git::checkout_name("\u00e9\u00e8"), "project");
  // Hyphens inside the name are not merged, so two spaces give two.
  EXPECT_EQ(git::checkout_name("a  b"), "a--b");
  // A dot is replaced as well. The result lies in the "checkouts" folder, the one the environment
  // report measures.
  EXPECT_EQ(git::checkout_dir("/base", "x.y"), fs::path("/base/checkouts/x-y"));
}

TEST(GitRemoteChecks, ProjectRootInsideAClone) {
  TempDir root;
  fs::create_directories(root / "docs");
  fs::create_directories(root / "web");
  write_file(root / "web" / "package.json", "{}");
  // This folder holds a real project file but must not appear in the hint of the error below,
  // which lists visible folders only.
  fs::create_directories(root / ".hidden");
  write_file(root / ".hidden" / "package.json", "{}");
  // Without a subfolder the root itself is judged. "docs" has no project file, so only "web" is
  // suggested.
  auto refused = git::resolve_project_root(root.path(), std::nullopt);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().to_string(),
            "The repository root is not a test project (no package.json, requirements.txt or pyproject.toml). Found "
            "one level down: web. Use a subfolder and give its name.");
  EXPECT_EQ(*git::resolve_project_root(root.path(), " web "), root / "web");
  EXPECT_EQ(git::resolve_project_root(root.path(), "../x").error().to_string(),
            "Subdirectory must be a path inside the repository.");
  // /etc does exist on the machine, so this text shows that an absolute path is refused for its
  // form, just as "../x" is, whatever lies behind it.
  EXPECT_EQ(git::resolve_project_root(root.path(), "/etc").error().to_string(),
            "Subdirectory must be a path inside the repository.");
  // A missing folder and an existing one without a project file get different texts, so the user
  // knows whether to correct the name or the choice.
  EXPECT_EQ(git::resolve_project_root(root.path(), "nope").error().to_string(),
            "'nope' does not exist in this repository.");
  EXPECT_EQ(git::resolve_project_root(root.path(), "docs").error().to_string(),
            "'docs' has no package.json, requirements.txt or pyproject.toml - it is not a test project.");
  write_file(root / "pytest.ini", "");
  // pytest.ini also marks a project, and an empty subfolder means the root, as no value does.
  EXPECT_EQ(*git::resolve_project_root(root.path(), ""), root.path());
}

TEST_F(LocalRemotes, CloneCreatesOnlyAFreshDestination) {
  GitRemote remote;
  TempDir base;
  // The parent "deep" does not exist yet either, so the clone has to create it.
  const fs::path dest = base / "deep" / "clone";
  auto head =
      git::clone(test_support::test_keys(), remote.url(), "main", dest, config::GitAuth::https(), std::nullopt, sink_);
  ASSERT_TRUE(head.ok()) << head.error().to_string();
  // The result is one line: the short hash, a space and the commit's subject.
  EXPECT_EQ(*head, short_head(dest) + " first");
  EXPECT_TRUE(log_.starts_with("git clone " + remote.url() + "\n")) << log_;

  // A file of the user's own. The refused second clone must not treat the existing folder as its
  // own leftovers and remove it.
  write_file(dest / "mine.txt", "x");
  auto again =
      git::clone(test_support::test_keys(), remote.url(), "", dest, config::GitAuth::https(), std::nullopt, sink_);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), dest.string() + " already exists - pick another name or remove it first.");
  EXPECT_TRUE(fs::exists(dest / "mine.txt"));

  // The failures below share this destination. If one left it behind, the next valid attempt would
  // stop at "already exists" and hide its real reason.
  const fs::path failed = base / "failed";
  auto missing_branch = git::clone(test_support::test_keys(), remote.url(), "nope", failed, config::GitAuth::https(),
                                   std::nullopt, sink_);
  ASSERT_FALSE(missing_branch.ok());
  // 128 is git's exit status for a fatal error; its text follows on the next lines of the message.
  EXPECT_TRUE(missing_branch.error().to_string().starts_with("git clone failed (exit 128):\n"))
      << missing_branch.error().to_string();
  EXPECT_FALSE(fs::exists(failed));

  // The first would reach git as an option, the second is empty once trimmed. Both are refused
  // with a text of their own before git runs.
  for (const char* bad : {"-oProxy", " "}) {
    auto refused =
        git::clone(test_support::test_keys(), bad, "", failed, config::GitAuth::https(), std::nullopt, sink_);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().to_string(),
              bad[0] == '-' ? "Remote URL may not begin with \"-\"." : "No remote URL given.");
  }
  EXPECT_EQ(git::clone(test_support::test_keys(), "https://u:secret@h/r", "", failed, config::GitAuth::https(),
                       std::nullopt, sink_)
                .error()
                .to_string(),
            std::string(git::kRemoteHasCredentials));
  // The URL is turned down before the clone writes its log line, so the password never gets into
  // the log.
  EXPECT_EQ(log_.find("secret"), std::string::npos);

  // Servers allow no local remotes.
  git::set_allowed_protocols(std::string(git::kDefaultProtocols));
  // The same remote was cloned at the top of this test, so the policy change alone makes this
  // fail.
  EXPECT_FALSE(
      git::clone(test_support::test_keys(), remote.url(), "main", failed, config::GitAuth::https(), std::nullopt, sink_)
          .ok());
  EXPECT_FALSE(fs::exists(failed));
}

TEST_F(LocalRemotes, PullBringsTheCheckoutToTheTip) {
  GitRemote remote;
  TempDir base;
  const fs::path project = base / "p";
  // Cloned before the second commit is made, so the checkout is one commit behind and the pull has
  // something to bring.
  sh("git clone -q " + remote.url() + " " + project.string());
  remote.commit("b.txt", "b\n", "second");

  auto pulled = git::pull(test_support::test_keys(), project, remote.url(), "main", ".env_", config::GitAuth::https(),
                          std::nullopt, sink_);
  ASSERT_TRUE(pulled.ok()) << pulled.error().to_string() << log_;
  EXPECT_EQ(pulled->hash, short_head(project));
  EXPECT_EQ(pulled->subject, "second");
  // The fetch names the URL itself and not a configured remote, so its result is FETCH_HEAD. The
  // "--" keeps the URL and the branch from being read as options.
  const std::string fetch = "$ git fetch --prune -- " + remote.url() + " main\n";
  const auto checkout = log_.find("$ git checkout -B main FETCH_HEAD\n");
  const auto reset = log_.find("$ git reset --hard FETCH_HEAD\n");
  EXPECT_TRUE(log_.starts_with(fetch)) << log_;
  // The order matters: the checkout first moves to the wanted branch, then the reset drops local
  // changes. A reset first would move whatever branch happened to be checked out.
  EXPECT_TRUE(checkout != std::string::npos && reset != std::string::npos && checkout < reset) << log_;
  // Git's reset line ends the log, so the .gitignore step that the pull also does adds nothing to
  // it.
  EXPECT_TRUE(log_.ends_with("HEAD is now at " + pulled->hash + " second\n")) << log_;
  EXPECT_TRUE(fs::exists(project / "b.txt"));
  // The pull adds the managed ignore block as well. It has to follow the reset, which would undo
  // the change where the repository tracks its .gitignore.
  EXPECT_NE(read_file(project / ".gitignore").find("run-history/"), std::string::npos);

  auto failed = git::pull(test_support::test_keys(), project, remote.url() + "-gone", "main", ".env_",
                          config::GitAuth::https(), std::nullopt, sink_);
  ASSERT_FALSE(failed.ok());
  // A failed fetch ends the pull with the short step error; git's own text is in the log.
  EXPECT_EQ(failed.error().to_string(), "git fetch failed");

  // A folder that doesn't exist gets the same answer as one that is no repository.
  EXPECT_EQ(git::pull(test_support::test_keys(), base / "nowhere", remote.url(), "main", ".env_",
                      config::GitAuth::https(), std::nullopt, sink_)
                .error()
                .to_string(),
            std::string(git::kNotARepository));
}

TEST_F(LocalRemotes, RemoteTest) {
  GitRemote remote;
  const auto https = config::GitAuth::https();
  // The result is a pair of success and text for the user; failures come back this way too, not as
  // an error value.
  EXPECT_EQ(git::test_connection(test_support::test_keys(), remote.root(), remote.url(), "main", https, std::nullopt),
            std::make_pair(true, std::string("Connection OK - branch 'main' found.")));
  // The remote answered, but a missing branch still counts as a failure, since a clone or pull of
  // it would fail.
  EXPECT_EQ(git::test_connection(test_support::test_keys(), remote.root(), remote.url(), "dev", https, std::nullopt),
            std::make_pair(false, std::string("Connected, but branch 'dev' was not found on the remote.")));
  const auto gone = git::test_connection(test_support::test_keys(), remote.root(), remote.url() + "-gone", "main",
                                         https, std::nullopt);
  EXPECT_FALSE(gone.first);
  EXPECT_TRUE(gone.second.starts_with("git ls-remote failed: ")) << gone.second;
  // The branch name is checked here as well, with the text that leading_hyphen gives.
  EXPECT_EQ(git::test_connection(test_support::test_keys(), remote.root(), remote.url(), "-x", https, std::nullopt),
            std::make_pair(false, std::string("Branch may not begin with \"-\".")));
}

TEST(GitClone, FailureTextsAndTheCallPolicy) {
  std::string twenty;
  for (int i = 1; i <= 20; ++i) twenty += "line " + std::to_string(i) + "\n";
  std::string last12;
  for (int i = 9; i <= 20; ++i) last12 += (i > 9 ? "\n" : "") + std::string("line ") + std::to_string(i);
  struct Case {
    std::string err;
    std::string message;
  };
  // Long output is cut to its last twelve lines. A failed login prompt gets a hint about
  // credentials added. Output that is only blank gives the one-line form without a colon.
  const Case cases[] = {
      {twenty, "git clone failed (exit 128):\n" + last12},
      {"fatal: could not read Username for 'https://h': terminal prompts disabled\n",
       "git clone failed (exit 128):\nfatal: could not read Username for 'https://h': terminal prompts disabled" +
           std::string(git::kCredentialsHint)},
      {"  \n", "git clone failed with exit code 128"},
  };
  // This fake git saves its environment to a file and then answers as told, so the test can read
  // exactly what the clone passed on.
  test_support::FakeProgram fake("git", "env > \"$d/env\"\n");
  TempDir base;
  for (const auto& c : cases) {
    fake.answer("", 128, c.err);
    std::string log;
    // The blanks around the branch must be gone by the time git gets it, as the argument list
    // below shows.
    auto cloned = git::clone(test_support::test_keys(), "https://h/r.git", " main ", base / "dest",
                             config::GitAuth::https(), std::nullopt, [&](std::string_view s) { log += s; });
    ASSERT_FALSE(cloned.ok());
    EXPECT_EQ(cloned.error().to_string(), c.message);
    // The log holds git's whole text, all twenty lines in the first case, while the error keeps
    // only the end.
    EXPECT_EQ(log, "git clone https://h/r.git\n" + c.err);
    EXPECT_FALSE(fs::exists(base / "dest"));
  }
  // A shallow clone of one branch. "--" ends the options, so neither the URL nor the folder can be
  // taken for one.
  const std::vector<std::string> argv = {
      "clone", "--depth", "1", "--branch", "main", "--", "https://h/r.git", (base / "dest").string()};
  EXPECT_EQ(fake.argv(), argv);
  const std::string env = read_file(fake.dir() / "env");
  // Git may not ask on a terminal, where nobody would answer. The one config pair sets an empty
  // credential.helper, which clears the configured helpers so that logins stored on the machine
  // aren't used. The protocol list is passed on so git enforces it too. The user is empty because
  // no credentials were given.
  for (const char* pair : {"GIT_TERMINAL_PROMPT=0\n", "GIT_CONFIG_COUNT=1\n", "GIT_CONFIG_KEY_0=credential.helper\n",
                           "GIT_CONFIG_VALUE_0=\n", "GIT_ALLOW_PROTOCOL=https:http:ssh\n", "GIT_TRV_USER=\n"}) {
    EXPECT_NE(env.find(pair), std::string::npos) << pair;
  }
}

TEST_F(LocalRemotes, CloneOfAnEmptyRemoteLeavesNothing) {
  TempDir base;
  // Git clones a repository without commits successfully and only warns, so the clone has to look
  // for a commit itself and remove the folder when there is none.
  sh("git init -q --bare " + (base / "empty.git").string());
  auto cloned = git::clone(test_support::test_keys(), (base / "empty.git").string(), "", base / "c",
                           config::GitAuth::https(), std::nullopt, sink_);
  ASSERT_FALSE(cloned.ok());
  EXPECT_EQ(cloned.error().to_string(), "Cloned " + (base / "empty.git").string() +
                                            " but it has no checked-out commit - the remote is empty, or its default "
                                            "branch does not exist. Name the branch explicitly and try again.");
  EXPECT_FALSE(fs::exists(base / "c"));
}

TEST(GitOverHttps, TokenDecidesAndNothingIsLeftBehind) {
  GitRemote remote;
  test_support::GitHttpServer server(remote.root(), "ann", "right-token");
  TempDir tmp, base;
  // Set after the remote, the server and both folders were made, so only what the git calls create
  // lands in here.
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  std::string log;
  const git::LogSink sink = [&](std::string_view s) { log += s; };
  const auto url = server.url("remote.git");
  const auto https = config::GitAuth::https();

  EXPECT_TRUE(git::test_connection(test_support::test_keys(), base.path(), url, "main", https,
                                   git::HttpsCreds{"ann", "right-token"})
                  .first);
  // A wrong token is an ordinary failed result carrying git's text, the same as an unreachable
  // remote.
  const auto wrong =
      git::test_connection(test_support::test_keys(), base.path(), url, "main", https, git::HttpsCreds{"ann", "wrong"});
  EXPECT_FALSE(wrong.first);
  EXPECT_TRUE(wrong.second.starts_with("git ls-remote failed: ")) << wrong.second;

  // Without credentials the askpass script answers with empty text. The server refuses that, and
  // the error ends with the hint.
  auto refused = git::clone(test_support::test_keys(), url, "main", base / "a", https, std::nullopt, sink);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.error().to_string().ends_with(git::kCredentialsHint)) << refused.error().to_string();
  EXPECT_FALSE(fs::exists(base / "a"));

  auto cloned = git::clone(test_support::test_keys(), url, "main", base / "b", https,
                           git::HttpsCreds{"ann", "right-token"}, sink);
  ASSERT_TRUE(cloned.ok()) << cloned.error().to_string();
  EXPECT_TRUE(cloned->ends_with(" first"));
  // Covers the refused and the successful clone, as both write to this log.
  EXPECT_EQ(log.find("right-token"), std::string::npos);
  // The folder is empty after logins that worked and logins that failed, so each call has removed
  // its askpass script.
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 0);
}

TEST(GitOverSsh, DeployKeyReachesSshPrivately) {
  GitRemote remote;
  test_support::FakeSsh ssh;
  auto pair = git::generate_ssh_keypair("ombrix-test");
  ASSERT_TRUE(pair.ok()) << pair.error().to_string();
  // The private key is stored encrypted. The git call has to decrypt it with the same keys before
  // ssh can use it.
  const auto key =
      config::GitAuth::ssh(pair->public_key, secrets::encrypt_secret(test_support::test_keys(), pair->private_key));
  // The local path becomes the path part of the URL. The ".invalid" domain never resolves, so
  // success means that the fake ssh carried the connection.
  const std::string url = "ssh://git@example.invalid" + remote.url();

  EXPECT_EQ(git::test_connection(test_support::test_keys(), remote.root(), url, "main", key, std::nullopt).first, true);
  // Mode and content are what the fake ssh saw while git was running, since the key file is
  // removed once the call ends.
  EXPECT_EQ(ssh.key_mode(), "600\n");
  EXPECT_EQ(ssh.key(), pair->private_key);

  TempDir base;
  std::string log;
  // An empty branch leaves the choice to the remote's default one.
  auto cloned = git::clone(test_support::test_keys(), url, "", base / "c", key, std::nullopt,
                           [&](std::string_view s) { log += s; });
  ASSERT_TRUE(cloned.ok()) << cloned.error().to_string() << log;
  EXPECT_TRUE(cloned->ends_with(" first"));
  const auto argv = ssh.argv();
  // Git's shell has split the command into words, and the option must arrive as a word of its own.
  EXPECT_NE(std::find(argv.begin(), argv.end(), "BatchMode=yes"), argv.end());
}

}  // namespace
