// The clone command's rules (names, checkout folders, URLs, ports) and a registration
// that cannot be saved.
#include "cli/clone.h"

#include <gtest/gtest.h>

#include "common/file_io.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "git/git_runner.h"
#include "git/repository.h"
#include "net/http_test_support.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

namespace fs = std::filesystem;

TEST(CloneRules, NamesFoldersUrlsAndPorts) {
  struct Name {
    std::string url;
    std::optional<std::string> given;
    std::string name;
  };
  // The name is the last path segment without a trailing slash or any repeated ".git". A given
  // name is trimmed and wins unless blank, so "   " falls back to "x". A URL that yields nothing
  // gives "", which valid_project_name refuses.
  const Name names[] = {
      {"git@host:team/app.git", std::nullopt, "app"},  {"https://host/team/app.git", std::nullopt, "app"},
      {"https://host/team/app/", std::nullopt, "app"}, {"https://host/team/app.git.git", std::nullopt, "app"},
      {"https://host/x.git", "  My App \t", "My App"}, {"https://host/x.git", "   ", "x"},
      {"https://host/.git", std::nullopt, ""},         {"", std::nullopt, ""},
  };
  for (const auto& n : names) EXPECT_EQ(cli::clone_project_name(n.url, n.given), n.name) << n.url;
  EXPECT_TRUE(cli::valid_project_name("My App_1.0-x"));
  EXPECT_FALSE(cli::valid_project_name("a/b"));
  EXPECT_FALSE(cli::valid_project_name(std::string(65, 'a')));
  EXPECT_FALSE(cli::valid_project_name(""));

  // The space turns into a dash while the final "!" leaves none behind; a name with nothing
  // usable, such as "...", becomes "project".
  EXPECT_EQ(git::checkout_dir("/r", "My App!"), fs::path("/r/checkouts/My-App"));
  EXPECT_EQ(git::checkout_dir("/r", "..."), fs::path("/r/checkouts/project"));

  // A password means a colon inside the user part before the "@"; a lone token has none, and in
  // git@host:team the colon comes after the host.
  EXPECT_TRUE(cli::url_carries_password("https://me:pw@host/a.git"));
  EXPECT_TRUE(cli::url_carries_password("ssh://me:pw@host/a.git"));
  EXPECT_FALSE(cli::url_carries_password("https://token@host/a.git"));
  EXPECT_FALSE(cli::url_carries_password("https://host/a:b@c.git"));  // past the authority
  EXPECT_FALSE(cli::url_carries_password("git@host:team/a.git"));
  EXPECT_TRUE(git::is_ssh_url("git@host:team/a.git"));
  EXPECT_TRUE(git::is_ssh_url("ssh://host/a.git"));
  EXPECT_FALSE(git::is_ssh_url("https://u@host:8443/a.git"));

  // The lowest free port from 3001 is chosen, so a gap is filled first: {3002} gives 3001.
  EXPECT_EQ(cli::free_clone_port({3001, 3002}), 3003);
  EXPECT_EQ(cli::free_clone_port({3002}), 3001);
  std::set<std::uint16_t> all;
  // With 3001 to 3999 all taken the result is nullopt, not a port beyond the range.
  for (std::uint16_t p = 3001; p <= 3999; ++p) all.insert(p);
  EXPECT_EQ(cli::free_clone_port(all), std::nullopt);
}

TEST(CloneCommand, ARegistrationThatCannotBeSavedRemovesTheCheckout) {
  test_support::TempDir root_dir, repo;
  const fs::path root = fs::canonical(root_dir.path());
  // The folder name matters: the project name is taken from the URL's last segment, which leads to
  // checkouts/app below.
  const fs::path work = repo.path() / "app";
  fs::create_directories(work);
  ASSERT_TRUE(common::write_file(work / "package.json", "{}").ok());
  // The identity is passed with -c so the commit works without any git configuration on the
  // machine.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"git", "-C", work.string(), "init", "-q"},
           {"git", "-C", work.string(), "add", "."},
           {"git", "-C", work.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "one"}}) {
    ASSERT_EQ(test_support::run_command(args).status, 0);
  }

  git::set_allowed_protocols("file:https");  // a local remote
  // Set only once the repository is built, and lifted before the settings are read back.
  common::set_write_fault(common::WriteFault{(root / ".ombrix-app").string() + "/", 0});
  cli::Cli cli;
  testing::internal::CaptureStdout();
  auto st = cli::clone_project(root, test_support::test_keys(), "file://" + work.string(), cli);
  // Capture and fault both end before the first assertion on the result, because a failed ASSERT
  // returns at once and would leave them active for later tests.
  const std::string out = testing::internal::GetCapturedStdout();
  common::set_write_fault(std::nullopt);
  ASSERT_FALSE(st.ok()) << out;
  // Proves the checkout did happen; otherwise the missing folder checked next would say nothing
  // about removal.
  EXPECT_NE(out.find("  HEAD is now at "), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(root / "checkouts" / "app"));
  EXPECT_TRUE(config::settings().load_runner_config(root).projects.empty());
}

}  // namespace
