// The launcher's clone route called directly, cloning with the real git from local bare
// repositories (the protocol policy widened to "file") and over a fake ssh: the project
// it registers and the git settings it records, the refusals before anything is cloned,
// and the failures that must leave no checkout behind.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "config/settings.h"
#include "config/velmora_file.h"
#include "git/git_runner.h"
#include "git/repository.h"
#include "launcher/clone.h"
#include "launcher/launcher_fixture.h"
#include "support/git_peers.h"
#include "support/git_repo.h"

namespace {

namespace fs = std::filesystem;
using Json = common::Json;

Json error_body(std::string_view message) { return Json{{"error", std::string(message)}}; }

class LauncherClone : public test_support::LauncherFixture {
 protected:
  void SetUp() override {
    git::set_allowed_protocols("file:https:ssh");
    save_projects({});
  }
  net::Response clone(const std::string& body, const std::string& who = "sam") {
    return call(launcher::api_clone_project, who, body);
  }
  static std::string body(const std::string& url, const std::string& extra = "") {
    return "{\"git_url\":" + Json(url).dump() + extra + "}";
  }
  std::string with_port() const { return ",\"port\":" + std::to_string(test_support::free_port()); }
  fs::path checkout(const std::string& name = "remote") const { return root() / "checkouts" / name; }
  Json git_settings(const fs::path& project) const { return *config::settings().load_velmora_in(root(), project).git; }

  test_support::GitRemote remote_;
};

TEST_F(LauncherClone, ClonesRegistersAndRecordsTheRemoteWithoutCredentials) {
  remote_.commit("package.json", "{}\n", "pkg");
  const auto r =
      clone(body("  " + remote_.url() + " ", with_port() + R"(,"username":"bob","password":"s3cret-token")"));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json(r)["name"], "remote");
  EXPECT_EQ(json(r)["runtime"], "node");
  const auto settings = stored();
  ASSERT_EQ(settings.projects.size(), 1u);
  EXPECT_EQ(settings.projects[0].path, checkout().string());
  EXPECT_TRUE(fs::exists(checkout() / "package.json"));
  EXPECT_EQ(git_settings(checkout()), Json::parse(R"({"enabled":true,"remote":")" + remote_.url() +
                                                  R"(","branch":"main","auth":{"method":"https"},)"
                                                  R"("allow_remember_credentials":false})"));
  EXPECT_EQ(config::settings().load_velmora_in(root(), checkout()).project_settings.runtime.text(), "node");
  for (const auto& file : {config::runner_config_path(root()), config::velmora_path_in(root(), checkout())}) {
    EXPECT_EQ(test_support::read_file(file).find("s3cret-token"), std::string::npos) << file;
  }

  // The same name again fails in the clone and leaves the first checkout alone.
  const auto again = clone(body(remote_.url()));
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(json(again), error_body(checkout().string() + " already exists - pick another name or remove it first."));
  EXPECT_TRUE(fs::exists(checkout() / "package.json"));
  EXPECT_EQ(stored().projects.size(), 1u);
}

TEST_F(LauncherClone, RefusesBeforeCloning) {
  struct Case {
    std::string who, body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"", "{\"git_url\":5}", 422, ""},
      {"", "{\"name\":\"x\"}", 422, ""},
      {"", body(remote_.url()), 401, "Unauthorized"},
      {"ada", body(remote_.url()), 403, "Super-admin only."},
      {"sam", body(" \t"), 400, "Repository URL is required."},
      {"sam", body("ftp://example.com/team/shop.git"), 400,
       "The git transport 'ftp' is not allowed on this server (OMBRIX_GIT_ALLOW_PROTOCOL allows file:https:ssh)."},
      {"sam", body("http://example.com/team/shop.git"), 400,
       "The git transport 'http' is not allowed on this server (OMBRIX_GIT_ALLOW_PROTOCOL allows file:https:ssh)."},
      {"sam", body("https://example.com/team/50%.git"), 400,
       "Name must be 1\u201364 chars (letters, digits, space, . _ -)."},
      {"sam", body("git@example.com:team/shop.git"), 400,
       "This is an SSH URL, but no instance SSH key has been generated yet. Generate one and add it to the "
       "repository as a deploy key."},
  };
  for (const auto& c : cases) {
    const auto r = clone(c.body, c.who);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.message.empty()) {
      EXPECT_EQ(json(r), error_body(c.message)) << c.body;
    }
  }
  // Local addresses only while the policy allows "file".
  git::set_allowed_protocols("https:ssh");
  EXPECT_EQ(
      json(clone(body(remote_.url()))),
      error_body(
          "The git transport 'file' is not allowed on this server (OMBRIX_GIT_ALLOW_PROTOCOL allows https:ssh)."));
  EXPECT_FALSE(fs::exists(root() / "checkouts"));
}

TEST_F(LauncherClone, PlainHttpIsClonedUnlessThePolicyLeavesItOut) {
  remote_.commit("package.json", "{}\n", "pkg");
  test_support::GitHttpServer server(remote_.root(), "ann", "tok");
  const std::string creds = R"(,"username":"ann","password":"tok")";
  git::set_allowed_protocols(std::string(git::kDefaultProtocols));
  const auto r = clone(body(server.url("remote.git"), with_port() + creds));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_TRUE(fs::exists(checkout() / "package.json"));
  git::set_allowed_protocols("https");
  const auto refused = clone(body(server.url("remote.git"), R"(,"name":"other")" + with_port() + creds));
  EXPECT_EQ(json(refused), error_body("The git transport 'http' is not allowed on this server "
                                      "(OMBRIX_GIT_ALLOW_PROTOCOL allows https)."));
  EXPECT_FALSE(fs::exists(checkout("other")));
}

TEST(LauncherCloneNames, DeriveFromTheAddressesLastSegment) {
  const std::pair<std::string, std::string> cases[] = {
      {"git@example.com:team/shop.git", "shop"}, {"https://example.com/team/shop/", "shop"},
      {"https://example.com/x.git.git", "x"},    {"ssh://git@example.com:22/shop", "shop"},
      {"/srv/repos/remote.git//", "remote"},     {"plain", "plain"},
  };
  for (const auto& [address, name] : cases) EXPECT_EQ(launcher::derived_project_name(address), name) << address;
}

TEST_F(LauncherClone, ProjectSearchFailuresLeaveNoCheckout) {
  remote_.commit("suite/package.json", "{}\n", "suite");
  const std::pair<std::string, std::string> cases[] = {
      {"",
       "The repository root is not a test project (no package.json, requirements.txt or pyproject.toml). "
       "Found one level down: suite. Use a subfolder and give its name."},
      {R"(,"subdir":"nope")", "'nope' does not exist in this repository."},
      {R"(,"subdir":"../suite")", "Subdirectory must be a path inside the repository."},
  };
  for (const auto& [extra, message] : cases) {
    const auto r = clone(body(remote_.url(), extra));
    EXPECT_EQ(r.status, 400) << extra;
    EXPECT_EQ(json(r), error_body(message));
    EXPECT_FALSE(fs::exists(checkout())) << extra;
  }
  // A subfolder with a trailing slash: one settings document with the runtime and the remote.
  const auto r = clone(body(remote_.url(), R"(,"subdir":"suite/","runtime":"python")" + with_port()));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(config::settings().load_velmora_in(root(), checkout() / "suite").project_settings.runtime.text(), "python");
  EXPECT_EQ(git_settings(checkout() / "suite")["remote"], remote_.url());
  EXPECT_TRUE(stored().projects.size() == 1);
}

TEST_F(LauncherClone, RefusedCreateRemovesTheFreshCheckout) {
  remote_.commit("package.json", "{}\n", "pkg");
  fs::create_directories(root() / "elsewhere");
  const auto taken = test_support::free_port();
  save_projects({{"REMOTE", (root() / "elsewhere").string(), taken, std::nullopt, std::nullopt}});

  const auto named = clone(body(remote_.url()));
  EXPECT_EQ(named.status, 409);
  EXPECT_EQ(json(named), error_body("A project with this name already exists."));
  EXPECT_FALSE(fs::exists(checkout()));

  const auto ported = clone(body(remote_.url(), R"(,"name":"fresh","port":)" + std::to_string(taken)));
  EXPECT_EQ(ported.status, 409);
  EXPECT_EQ(json(ported), error_body("Port is already in use by the launcher or another project."));
  EXPECT_FALSE(fs::exists(checkout("fresh")));
  EXPECT_EQ(stored().projects.size(), 1u);
}

TEST_F(LauncherClone, DetachedCheckoutRecordsTheRequestedBranch) {
  remote_.commit("requirements.txt", "pytest\n", "py");
  test_support::sh("cd " + remote_.work().string() + " && git tag v1 && git push -q " + remote_.bare().string() +
                   " v1 2>/dev/null");
  const auto r = clone(body(remote_.url(), R"(,"branch":"v1")" + with_port()));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(json(r)["runtime"], "python");
  EXPECT_EQ(launcher::read_current_branch(checkout()), std::nullopt);
  EXPECT_EQ(git_settings(checkout())["branch"], "v1");
}

TEST_F(LauncherClone, SshCloneUsesAndRecordsTheInstanceKey) {
  remote_.commit("package.json", "{}\n", "pkg");
  test_support::FakeSsh ssh;
  settings_.ssh_key =
      config::InstanceSshKey{"ed25519", "ssh-ed25519 AAAAtest ombrix", "PRIVATE KEY TEXT", std::nullopt};
  save_projects({});
  const auto r = clone(body("git@localhost:" + remote_.url(), with_port()));
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(ssh.key(), "PRIVATE KEY TEXT");
  EXPECT_EQ(git_settings(checkout())["auth"],
            Json::parse(R"({"method":"ssh","keyType":"ed25519","publicKey":"ssh-ed25519 AAAAtest ombrix",)"
                        R"("privateKey":"PRIVATE KEY TEXT"})"));
}

TEST_F(LauncherClone, UserInfoOfAnHttpsAddressIsNeitherUsedAsNameNorLogged) {
  const auto closed = test_support::free_port();
  ::testing::internal::CaptureStderr();
  const auto r = clone(body("https://bob:pa%24%24word@127.0.0.1:" + std::to_string(closed) + "/team/shop.git"));
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_NE(log.find("  [clone] failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("https://127.0.0.1:" + std::to_string(closed) + "/team/shop.git"), std::string::npos) << log;
  for (const std::string secret : {"pa$$word", "pa%24%24word", "bob"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
    EXPECT_EQ(r.body.find(secret), std::string::npos) << secret;
  }
  EXPECT_FALSE(fs::exists(checkout("shop")));
}

TEST(GitUserInfo, IsTakenOutOfHttpsAddressesAsCredentials) {
  struct Case {
    std::string address, remote;
    std::optional<std::pair<std::string, std::string>> creds;
  };
  const Case cases[] = {
      {"https://bob:pa%24%24@host/x.git", "https://host/x.git", {{"bob", "pa$$"}}},
      {"HTTPS://token@host:8443/x", "HTTPS://host:8443/x", {{"token", ""}}},
      {"https://host/a@b", "https://host/a@b", std::nullopt},
      {"git@host:team/x.git", "git@host:team/x.git", std::nullopt},
      {"ssh://git@host/x", "ssh://git@host/x", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto split = git::split_userinfo(c.address);
    EXPECT_EQ(split.remote, c.remote) << c.address;
    ASSERT_EQ(split.creds.has_value(), c.creds.has_value()) << c.address;
    if (c.creds) {
      EXPECT_EQ(split.creds->username, c.creds->first);
      EXPECT_EQ(split.creds->secret, c.creds->second);
    }
  }
}

}  // namespace
