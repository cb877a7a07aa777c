// The setup submission in process: its refusals in order, the clean-up of checkouts after a
// refusal, the settings a success writes, and the refusal of every later submission.
#include "setup/submission.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/password.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "git/git_runner.h"
#include "setup/wizard.h"
#include "support/fake_program.h"
#include "support/git_peers.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::GitRemote;
using test_support::Wizard;
using test_support::write_file;

// Lets git clone from local paths for the life of a test.
class LocalClones {
 public:
  LocalClones() : saved_(git::allowed_protocols()) { git::set_allowed_protocols("file:https"); }
  ~LocalClones() { git::set_allowed_protocols(saved_); }

 private:
  std::string saved_;
};

std::string error_body(const std::string& message) { return nlohmann::json{{"error", message}}.dump(); }

const std::string kAdmin = R"("admin":{"username":" root ","password":"   "})";

std::string with_projects(const std::string& projects) { return "{" + kAdmin + R"(,"projects":[)" + projects + "]}"; }

TEST(SetupSubmission, RefusalsInTheirOrder) {
  LocalClones local;
  Wizard w;
  const std::string missing = (w.root() / "missing").string();
  const std::string gone = R"(,"path":")" + missing + R"("})";
  std::string name256, name257;
  for (int i = 0; i < 256; ++i) name256 += "\u00e9";
  name257 = name256 + "e";
  const std::string sshd =
      "SSH repositories cannot be cloned during setup, because the instance key does not exist "
      "yet. Use an https:// URL here, or finish setup and add the project from the launcher.";
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"{}", 400, "Admin credentials are required."},
      {R"({"admin":null,"projects":[{}]})", 400, "Admin credentials are required."},
      {"{" + kAdmin + "}", 400, "At least one project is required."},
      {with_projects(""), 400, "At least one project is required."},
      {R"({"admin":{"username":"  ","password":"p"},"projects":[{}]})", 400, "Admin username is required."},
      {R"({"admin":{"username":")" + name257 + R"(","password":"p"},"projects":[{}]})", 400,
       "A username is at most 256 characters."},
      {R"({"admin":{"username":")" + name256 + R"(","password":"p"},"projects":[{}]})", 400,
       "Project #1: name is required."},
      {R"({"admin":{"username":"u"},"projects":[{}]})", 400, "Admin password is required."},
      {"{" + kAdmin + R"(,"auth_mode":"both","projects":[{}]})", 400,
       "OIDC issuer URL must be https:// (http:// allowed only for a loopback host like a local Keycloak)."},
      {with_projects(R"({"name":"  "})"), 400, "Project #1: name is required."},
      {with_projects(R"({"name":"a","path":" "})"), 400, "Project #1: give a path or a repository URL."},
      {with_projects(R"({"name":"a","git_url":"ssh://git@host/r.git","runtime":"ruby"})"), 400, "Project #1: " + sshd},
      {with_projects(R"({"name":"a","path":"/x","git_url":"git@host:team/r.git"})"), 400, "Project #1: " + sshd},
      {with_projects(R"({"name":"a","git_url":"http://host/r.git"})"), 400,
       "Project #1: The git transport 'http' is not allowed on this server (OMBRIX_GIT_ALLOW_PROTOCOL allows "
       "file:https)."},
      {with_projects(R"({"name":"a","path":"/x","runtime":"Node"})"), 400,
       "Project #1: runtime must be 'node' or 'python'."},
      {with_projects(R"({"name":"a","path":"/x"})"), 400, "Project #1: port must be between 1 and 65535."},
      {with_projects(R"({"name":"a","path":"/x","port":8080.0})"), 400,
       "Project #1: port must be between 1 and 65535."},
      {with_projects(R"({"name":"a","path":"/x","port":-1})"), 400, "Project #1: port must be between 1 and 65535."},
      {with_projects(R"({"name":"a","path":"/x","port":70000})"), 400, "Project #1: port must be between 1 and 65535."},
      {with_projects(R"({"name":"a","path":"/x","port":"80a"})"), 400, "Project #1: port must be between 1 and 65535."},
      {with_projects(R"({"name":"a","path":"/x","port":true})"), 400, "Project #1: port must be between 1 and 65535."},
      {with_projects(R"({"name":"a","port":8080)" + gone), 400, "Project #1: path does not exist (" + missing + ")."},
      {with_projects(R"({"name":"a","port":" +8080 ")" + gone), 400,
       "Project #1: path does not exist (" + missing + ")."},
      {with_projects(R"({"name":"Ünï","port":1,"path":"/"},{"name":" üNÏ ","port":2,"path":"/"})"), 400,
       "Duplicate project name: üNÏ"},
      {with_projects(R"({"name":"a","port":4001,"path":"/"},{"name":"b","port":"4001","path":"/"})"), 400,
       "Duplicate port: 4001"},
      // Positional records, and the reader's kind checks.
      {R"({"admin":["u","p"],"projects":[["a",")" + missing + R"(",5,null,null,null,null,null,null,null]]})", 400,
       "Project #1: path does not exist (" + missing + ")."},
      {R"({"admin":["u"],"projects":[{}]})", 422, ""},
      {R"({"admin":["u","p"],"projects":[["a","/x",5,null,null,null,null,null,null,null,null]]})", 422, ""},
      {R"({"admin":{"username":"u","password":"p"},"storage":true,"projects":[{}]})", 422, ""},
      {with_projects(R"({"name":5})"), 422, ""},
  };
  for (const auto& c : cases) {
    const auto a = w.post(c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(a.body, error_body(c.error)) << c.body;
    }
  }
  EXPECT_FALSE(config::runner_config_exists(w.root()));
  EXPECT_FALSE(fs::exists(w.root() / "checkouts" / "a"));
  EXPECT_EQ(w.call("POST", "/api/setup").status, 415);
  EXPECT_EQ(w.stops(), 0);
}

TEST(SetupSubmission, LocalRepositoriesNeedTheFileProtocolAllowed) {
  Wizard w;
  GitRemote remote;
  for (const std::string& url : {remote.url(), "file://" + remote.url()}) {
    const auto a = w.post(with_projects(R"({"name":"a","port":4001,"git_url":")" + url + R"("})"));
    EXPECT_EQ(a.body, error_body("Project #1: The git transport 'file' is not allowed on this server "
                                 "(OMBRIX_GIT_ALLOW_PROTOCOL allows https:http:ssh)."))
        << url;
  }
  EXPECT_FALSE(fs::exists(w.root() / "checkouts"));
}

TEST(SetupSubmission, PlainHttpRepositoriesFollowTheProtocolPolicy) {
  Wizard w;
  GitRemote remote;
  remote.commit("package.json", "{}", "node project");
  test_support::GitHttpServer server(remote.root(), "ann", "tok");
  const std::string project =
      R"({"name":"a","port":4001,"git_url":")" + server.url("remote.git") + R"(","username":"ann","password":"tok"})";
  git::set_allowed_protocols("https");
  EXPECT_EQ(w.post(with_projects(project)).body,
            error_body("Project #1: The git transport 'http' is not allowed on this server "
                       "(OMBRIX_GIT_ALLOW_PROTOCOL allows https)."));
  EXPECT_FALSE(fs::exists(w.root() / "checkouts"));
  git::set_allowed_protocols(std::string(git::kDefaultProtocols));
  const auto a = w.post(with_projects(project));
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_TRUE(fs::exists(w.root() / "checkouts" / "a" / "package.json"));
}

TEST(SetupSubmission, ARefusedCloneLeavesNoCheckoutBehind) {
  LocalClones local;
  Wizard w;
  GitRemote bare;  // README only: no test project
  const fs::path checkouts = w.root() / "checkouts";

  const std::string nowhere = (w.root() / "no-such-repo").string();
  const auto failed = w.post(with_projects(R"({"name":"a b","port":4001,"git_url":")" + nowhere + R"("})"));
  EXPECT_EQ(failed.status, 400);
  const std::string message = nlohmann::json::parse(failed.body)["error"];
  EXPECT_TRUE(message.starts_with("Project #1: git clone failed")) << message;
  // The clone's last lines follow the error, the command line among them.
  const auto tail = message.substr(message.rfind("\ngit clone ") + 1);
  EXPECT_TRUE(tail.starts_with("git clone " + nowhere + "\n")) << message;
  EXPECT_NE(tail.find("fatal:"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(checkouts / "a-b"));

  // Credentials inside the address are refused before git runs, and never echoed.
  const auto inline_secret =
      w.post(with_projects(R"({"name":"a","port":4001,"git_url":"https://u:hunter2@git.example/r.git"})"));
  EXPECT_EQ(inline_secret.status, 400);
  EXPECT_TRUE(inline_secret.body.starts_with(R"({"error":"Project #1: Remote URL must not contain)"))
      << inline_secret.body;
  EXPECT_EQ(inline_secret.body.find("hunter2"), std::string::npos);
  EXPECT_FALSE(fs::exists(checkouts / "a"));

  const auto empty = w.post(with_projects(R"({"name":"a","port":4001,"git_url":")" + bare.url() + R"("})"));
  EXPECT_EQ(empty.body, error_body("Project #1: No test project found in this repository - no package.json, "
                                   "requirements.txt or pyproject.toml at the root or one level down. If the tests "
                                   "are deeper, use a subfolder and give its path."));
  EXPECT_FALSE(fs::exists(checkouts / "a"));

  // A later project's refusal removes the checkout an earlier one made; its settings stay.
  bare.commit("package.json", "{}", "node");
  const std::string missing = (w.root() / "missing").string();
  const auto second = w.post(with_projects(R"({"name":"a","port":4001,"git_url":")" + bare.url() +
                                           R"("},{"name":"b","port":4002,"path":")" + missing + R"("})"));
  EXPECT_EQ(second.body, error_body("Project #2: path does not exist (" + missing + ")."));
  EXPECT_FALSE(fs::exists(checkouts / "a"));
  EXPECT_TRUE(fs::exists(config::velmora_path_in(w.root(), checkouts / "a")));
  EXPECT_FALSE(config::runner_config_exists(w.root()));

  // An existing target is never cloned over.
  write_file(checkouts / "a" / "keep.txt", "mine");
  const auto taken = w.post(with_projects(R"({"name":"a","port":4001,"git_url":")" + bare.url() + R"("})"));
  EXPECT_EQ(taken.body, error_body("Project #1: " + (checkouts / "a").string() +
                                   " already exists. It may be this project's earlier checkout, with its workflows; "
                                   "register it as a local path, move it away, or pick another name."));
  EXPECT_TRUE(fs::exists(checkouts / "a" / "keep.txt"));
  EXPECT_EQ(w.stops(), 0);
}

TEST(SetupSubmission, AFailedCloneEndsWithTheLastEightLinesOfItsOutput) {
  Wizard w;
  test_support::FakeProgram git("git");
  // The clone's output: its command line, two lines of standard output, then seven of errors.
  git.answer("o1\r\no2\r\n", 128, "e1\ne2\ne3\ne4\ne5\ne6\ne7\n");
  const auto a = w.post(with_projects(R"({"name":"a","port":4001,"git_url":"https://git.example/r.git"})"));
  EXPECT_EQ(a.status, 400);
  const std::string message = nlohmann::json::parse(a.body)["error"];
  EXPECT_TRUE(message.starts_with("Project #1: git clone failed")) << message;
  EXPECT_TRUE(message.ends_with("\no2\ne1\ne2\ne3\ne4\ne5\ne6\ne7")) << message;
  EXPECT_EQ(message.find("o1"), std::string::npos) << message;
  EXPECT_FALSE(fs::exists(w.root() / "checkouts" / "a"));
}

TEST(SetupSubmission, WritesTheFirstAccountAndProjectsThenRefusesEveryLaterOne) {
  LocalClones local;
  Wizard w;
  GitRemote remote;
  remote.commit("web/package.json", "{}", "node project");
  test_support::TempDir local_project;
  write_file(local_project / "requirements.txt", "pytest\n");
  // A file without users: its projects and sign-in settings are replaced.
  config::RunnerConfig before;
  before.projects.push_back(config::ProjectEntry{"old", "/old", 4999});
  before.oidc = config::OidcConfig{};
  before.auth_mode = common::Word<config::AuthMode>("sso");
  ASSERT_TRUE(config::settings().save_runner_config(w.root(), before).ok());

  // The cloned project's path is ignored: a repository wins over a folder.
  const std::string body = R"({"admin":{"username":" root ","password":"   "},"storage":"files","projects":[)"
                           R"({"name":" Local ","path":")" +
                           local_project.path().string() +
                           R"(/.","port":4101,"runtime":"python","package_manager":"bun"},)"
                           R"({"name":"Cloned","path":"/no/such/folder","git_url":")" +
                           remote.url() + R"(","branch":"main","subdir":" web ","port":"4102"}]})";
  const auto ok = w.post(body);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, R"({"success":true,"projects":[{"name":"Local","port":4101},{"name":"Cloned","port":4102}]})");

  const auto cfg = config::settings().load_runner_config(w.root());
  ASSERT_EQ(cfg.users.size(), 1u);
  const auto& u = cfg.users[0];
  EXPECT_EQ(u.username, "root");
  EXPECT_EQ(u.role, "superAdmin");
  EXPECT_EQ(u.auth_source, std::optional<std::string>("local"));
  EXPECT_FALSE(u.approver || u.projects || u.workflows || u.git_credentials);
  EXPECT_EQ(u.session_stamp.value_or("").size(), 32u);
  EXPECT_TRUE(common::verify_password("   ", u.password));
  const fs::path cloned = w.root() / "checkouts" / "Cloned" / "web";
  ASSERT_EQ(cfg.projects.size(), 2u);
  EXPECT_EQ(cfg.projects[0].name, "Local");
  EXPECT_EQ(cfg.projects[0].path, local_project.path().string());
  EXPECT_EQ(cfg.projects[0].port, 4101);
  EXPECT_EQ(cfg.projects[0].runtime, std::optional<std::string>("python"));
  EXPECT_FALSE(cfg.projects[0].enabled);
  EXPECT_EQ(cfg.projects[1].path, cloned.string());
  EXPECT_EQ(cfg.projects[1].runtime, std::optional<std::string>("node"));
  EXPECT_EQ(cfg.storage, config::StorageBackend::kFiles);
  EXPECT_EQ(cfg.auth_mode.value().text(), "local");
  EXPECT_FALSE(cfg.oidc);
  const auto local_settings = config::settings().load_velmora_in(w.root(), local_project.path()).project_settings;
  EXPECT_EQ(local_settings.runtime.text(), "python");
  EXPECT_EQ(local_settings.package_manager, "bun");
  EXPECT_EQ(config::settings().load_velmora_in(w.root(), cloned).project_settings.package_manager, "npm");
  EXPECT_TRUE(fs::exists(cloned / "package.json"));

  // The wizard is told to stop, once, a moment after the answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (w.stops() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(w.stops(), 1);

  const std::string saved = test_support::read_file(config::runner_config_path(w.root()));
  const auto again = w.post(with_projects(R"({"name":"x","port":4200,"path":"/"})"));
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, error_body("Setup has already been completed; sign in instead."));
  EXPECT_EQ(test_support::read_file(config::runner_config_path(w.root())), saved);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(w.stops(), 1);
}

TEST(SetupSubmission, OnlyTheExactTextFilesChoosesFileStorage) {
  test_support::TempDir project;
  for (const std::string storage :
       {"", R"("storage":null,)", R"("storage":"Files",)", R"("storage":" files",)", R"("storage":"sqlite",)"}) {
    Wizard w;
    const auto a = w.post("{" + kAdmin + "," + storage + R"("projects":[{"name":"p","port":4300,"path":")" +
                          project.path().string() + R"("}]})");
    ASSERT_EQ(a.status, 200) << storage << a.body;
    EXPECT_EQ(config::settings().load_runner_config(w.root()).storage, config::StorageBackend::kSqlite) << storage;
  }
}

TEST(SetupSubmission, NeverRunsOverAccountsOrAnUnreadableFile) {
  {
    Wizard w;
    config::RunnerConfig users_only;
    users_only.users.push_back(config::User{.username = "ada", .role = "admin"});
    ASSERT_TRUE(config::settings().save_runner_config(w.root(), users_only).ok());
    const auto a = w.post(with_projects(R"({"name":"x","port":4200,"path":"/"})"));
    EXPECT_EQ(a.status, 409);
    EXPECT_EQ(config::settings().load_runner_config(w.root()).users.at(0).username, "ada");
  }
  {
    Wizard w;
    write_file(config::runner_config_path(w.root()), "{ not json");
    const auto a = w.post(with_projects(R"({"name":"x","port":4200,"path":"/"})"));
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.body, error_body("settings.json could not be read and was set aside; restore it from its .corrupt- "
                                 "copy instead of running setup again."));
  }
}

}  // namespace
