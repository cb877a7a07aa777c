// The git routes of a dashboard, called in-process over a real project checkout, real
// settings files and a git remote served by git http-backend behind Basic auth: the
// settings routes' refusals and masks, the deploy key route, remembered credentials, and
// the pull job with its refusals and after-pull steps.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include "app/dashboard_table.h"
#include "common/file_io.h"
#include "common/json.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/host_facts.h"
#include "dashboard/session.h"
#include "net/runtime.h"
#include "project_repo/pull_job.h"
#include "project_repo/saved_credentials.h"
#include "project_repo/settings_routes.h"
#include "support/accounts.h"
#include "support/fake_docker.h"
#include "support/fake_program.h"
#include "support/git_peers.h"
#include "support/git_repo.h"
#include "support/route_row.h"
#include "support/run_async.h"
#include "support/sanitizer.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::account;
using test_support::read_file;
using test_support::ScopedEnv;
using test_support::sh;
using test_support::TempDir;
using test_support::write_file;
using Handler = dashboard::CallFn<>*;

struct Answer {
  int status;
  std::string body;
};

class GitRoutes : public testing::Test {
 protected:
  GitRoutes() : server_(remote_.root(), "ann", "tok", hold_file()) {
    sh("git clone -q " + remote_.url() + " " + project().string());
    config::RunnerConfig cfg;
    cfg.users = {account("sam", "superAdmin"), account("ada", "admin", std::vector<std::string>{"shop"}),
                 account("eve", "executor", std::vector<std::string>{"shop"})};
    EXPECT_TRUE(config::settings().save_runner_config(instance_.path(), cfg).ok());
    state_->project_dir = project();
    state_->state_root = instance_.path();
    state_->current_project = "shop";
  }
  fs::path project() const { return instance_ / "proj"; }
  fs::path hold_file() const { return instance_ / "hold"; }
  std::string url() const { return server_.url("remote.git"); }

  template <class Fn>
  Answer call(Fn* handler, const std::string& user, const std::optional<std::string>& body = std::nullopt) {
    net::Request request;
    request.method = body ? "POST" : "GET";
    if (!user.empty()) {
      config::User u;
      u.username = user;
      request.headers.add(
          "Cookie", "token=" + *dashboard::create_session_jwt(*state_->keys, *state_->settings, state_->state_root, u));
    }
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = *body;
    }
    const auto response = test_support::run_to_end(
        runtime_, test_support::through_row(app::dashboard_routes(), dashboard::dashboard_gate(), state_, handler,
                                            std::move(request)));
    return {response.status, std::string(response.body_bytes())};
  }
  Answer save(const std::string& user, const std::string& body) {
    return call(project_repo::api_git_set_config, user, body);
  }
  std::string https_settings(bool allow_remember) const {
    return R"({"enabled":true,"remote":" )" + url() +
           R"( ","branch":"main","auth":{"method":"https"},"allow_remember_credentials":)" +
           (allow_remember ? "true" : "false") + "}";
  }

  // Waits for the pull job to leave "running" and answers the status body.
  std::string finished_status() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60) * test_support::kSlowdown;
    while (state_->git.get().status == "running" && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return call(project_repo::api_git_status, "ada").body;
  }
  common::Json stored_git() { return *config::settings().load_velmora(project()).git; }

  test_support::GitRemote remote_;
  TempDir instance_;
  test_support::GitHttpServer server_;
  net::Runtime runtime_;
  std::shared_ptr<dashboard::AppState> state_ = std::make_shared<dashboard::AppState>();
};

TEST_F(GitRoutes, SettingsRefusalsAndMasks) {
  EXPECT_EQ(call(project_repo::api_git_config, "sam").body, "null");
  for (Handler h :
       {project_repo::api_git_config, project_repo::api_git_saved_credentials, project_repo::api_git_status}) {
    const auto refused = call(h, "eve");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, R"({"error":"Forbidden"})");
  }
  EXPECT_EQ(call(project_repo::api_git_config, "").status, 401);

  struct Case {
    std::string body;
    int status;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"remote":"git@host:org/r.git","branch":"main","auth":{"method":"https"}})", 400,
       R"({"message":"HTTPS auth was selected but the remote is an SSH URL. Use an https:// URL or switch to SSH auth.","success":false})"},
      {R"({"remote":"https://ann:tok@host/r.git","branch":"main","auth":{"method":"https"}})", 400,
       R"({"message":"Remote URL must not contain a user name, password or token - give HTTPS credentials separately.","success":false})"},
      {R"({"remote":"https://host/r.git","branch":"  ","auth":{"method":"https"}})", 400,
       R"({"message":"Branch is required.","success":false})"},
      {R"({"remote":5,"branch":"main","auth":{"method":"https"}})", 400,
       R"({"message":"Remote URL is required.","success":false})"},
      {R"({"remote":"https://host/r","branch":"main","auth":{"method":"SSH"}})", 400,
       R"({"message":"Auth method must be 'https' or 'ssh'.","success":false})"},
      {R"({"remote":"ssh://git@host/r","branch":"main","auth":{"method":"ssh"}})", 400,
       R"({"message":"Generate an SSH key first, then save.","success":false})"},
      {R"({"enabled":"true","remote":"x","branch":"main","auth":{"method":"https"}})", 422, ""},
      {R"({"username":5})", 422, ""},
      {R"([1])", 400, R"({"error":"The request body must be a JSON object."})"},
  };
  for (const auto& c : cases) {
    const auto answer = save("sam", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body << " " << answer.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(answer.body, c.answer) << c.body;
    }
  }
  EXPECT_FALSE(config::settings().load_velmora(project()).git.has_value());

  const auto saved = save("sam", https_settings(true));
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(
      saved.body,
      R"({"git":{"enabled":true,"remote":")" + url() +
          R"(","branch":"main","auth":{"method":"https"},"allow_remember_credentials":true},"message":"Git settings saved.","success":true})");
  EXPECT_NE(read_file(project() / ".gitignore").find("# >>> ombrix (managed) - do not edit by hand >>>"),
            std::string::npos);

  const auto key = call(project_repo::api_git_generate_ssh, "ada", std::string("{}"));
  ASSERT_EQ(key.status, 200) << key.body;
  const auto reply = common::Json::parse(key.body);
  const std::string public_key = reply["publicKey"];
  EXPECT_TRUE(public_key.starts_with("ssh-ed25519 ") && public_key.ends_with(" ombrix-shop")) << public_key;
  EXPECT_EQ(reply["success"], true);
  const auto stored = stored_git();
  EXPECT_TRUE(stored["auth"]["privateKey"].get<std::string>().starts_with("$enc$"));
  EXPECT_EQ(stored["remote"], url());  // the rest of the settings stays
  const auto shown = common::Json::parse(call(project_repo::api_git_config, "ada").body);
  EXPECT_EQ(shown["auth"]["privateKey"], "\u2022\u2022\u2022\u2022\u2022\u2022");
  EXPECT_EQ(shown["auth"]["publicKey"], public_key);

  // A server without a project id names its keys after "project"; a new key replaces the old.
  state_->current_project.reset();
  const auto second = common::Json::parse(call(project_repo::api_git_generate_ssh, "ada", std::string("{}")).body);
  EXPECT_TRUE(second["publicKey"].get<std::string>().ends_with(" ombrix-project"));
  EXPECT_NE(stored_git()["auth"]["publicKey"], public_key);
  state_->current_project = "shop";
  const auto stored_now = stored_git();

  // Now an SSH save keeps the generated key, whatever key fields the body carries.
  const auto ssh_save =
      save("ada", R"({"remote":"ssh://git@host/r","branch":"main","auth":{"method":"ssh","privateKey":"mine"}})");
  ASSERT_EQ(ssh_save.status, 200) << ssh_save.body;
  EXPECT_EQ(stored_git()["auth"]["privateKey"], stored_now["auth"]["privateKey"]);
  EXPECT_EQ(stored_git()["enabled"], false);
  EXPECT_EQ(stored_git()["allow_remember_credentials"], true);  // an admin cannot change it

  // A settings file that cannot be written fails the save instead of claiming success.
  common::set_write_fault(common::WriteFault{(project() / "..velmora.json").string(), 0, ENOSPC});
  const auto unsaved = save("sam", https_settings(false));
  common::set_write_fault(std::nullopt);
  EXPECT_EQ(unsaved.status, 500) << unsaved.body;
  EXPECT_TRUE(unsaved.body.starts_with(
      R"({"success":false,"message":".velmora.json could not be written; nothing was saved: )"))
      << unsaved.body;
  EXPECT_EQ(stored_git()["remote"], "ssh://git@host/r");

  auto& facts = dashboard::host_facts();
  const auto real = facts.git_available;
  facts.git_available = [] { return false; };
  EXPECT_EQ(call(project_repo::api_git_test, "sam", https_settings(false)).body,
            R"({"message":"Git is not installed on the server.","ok":false})");
  facts.git_available = real;
}

// A git section that does not read as git settings fails the read of the whole settings
// file: the file is set aside and its backup put back, so the routes answer from the
// backup; without a usable backup no save replaces what was not read.
TEST_F(GitRoutes, ADamagedGitSectionIsRecoveredFromTheBackup) {
  const fs::path file = project() / ".velmora.json";
  const auto set_aside = [&] {
    std::vector<std::string> texts;
    for (const auto& e : fs::directory_iterator(project())) {
      if (e.path().filename().string().starts_with(".velmora.json.corrupt-")) {
        texts.push_back(read_file(e.path()));
        fs::remove(e.path());
      }
    }
    return texts;
  };
  ASSERT_EQ(save("sam", https_settings(true)).status, 200);
  ASSERT_EQ(save("sam", https_settings(false)).status, 200);  // the backup allows remembering
  const std::string damaged[] = {
      R"({"git": {"enabled": "yes", "remote": "https://h/r.git", "branch": "main", "auth": {"method": "https"}}})",
      R"({"git": {"enabled": true, "remote": "https://h/r.git", "branch": "main"}})",
      R"({"git": {"remote": "https://h/r.git", "auth": {"method": "ftp"}}})",
  };
  for (const auto& text : damaged) {
    write_file(file, text);
    testing::internal::CaptureStderr();
    const auto shown = call(project_repo::api_git_config, "ada");
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(shown.status, 200) << text << "\n" << shown.body;
    EXPECT_EQ(common::Json::parse(shown.body)["allow_remember_credentials"], true) << text;
    EXPECT_NE(log.find("  Recovered " + file.string() + " from " + file.string() + ".bak."), std::string::npos) << log;
    EXPECT_EQ(set_aside(), std::vector<std::string>{text});
    EXPECT_EQ(stored_git()["remote"], url()) << "the main file is the backup again";
  }
  ASSERT_EQ(save("sam", https_settings(false)).status, 200);

  fs::remove(project() / ".velmora.json.bak");
  write_file(file, damaged[0]);
  testing::internal::CaptureStderr();
  const auto without_backup = call(project_repo::api_git_config, "ada");
  const auto refused = save("sam", https_settings(false));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(without_backup.status, 200);
  EXPECT_EQ(without_backup.body, "null");
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_FALSE(fs::exists(file)) << "nothing written in place of the damaged file";
  EXPECT_EQ(set_aside(), std::vector<std::string>{damaged[0]});
}

TEST_F(GitRoutes, RemoteTestUsesTheBodyCredentials) {
  const std::string base = R"({"remote":")" + url() + R"(","branch":"main","auth":{"method":"https"})";
  EXPECT_EQ(call(project_repo::api_git_test, "ada", base + R"(,"username":"ann","password":"tok"})").body,
            R"({"message":"Connection OK - branch 'main' found.","ok":true})");
  const auto wrong = common::Json::parse(call(project_repo::api_git_test, "ada", base + R"(,"password":"bad"})").body);
  EXPECT_EQ(wrong["ok"], false);
  const std::string other =
      R"({"remote":")" + url() + R"(","branch":"dev","auth":{"method":"https"},"username":"ann","password":"tok"})";
  EXPECT_EQ(call(project_repo::api_git_test, "ada", other).body,
            R"({"message":"Connected, but branch 'dev' was not found on the remote.","ok":false})");
  EXPECT_FALSE(config::settings().load_velmora(project()).git.has_value());
}

TEST_F(GitRoutes, SavedCredentialsServeALaterPullAndAreNeverShown) {
  ASSERT_EQ(save("sam", https_settings(true)).status, 200);
  EXPECT_EQ(call(project_repo::api_git_saved_credentials, "ada").body, "null");
  const auto started =
      call(project_repo::api_git_pull, "ada", std::string(R"({"username":"ann","password":"tok","remember":true})"));
  EXPECT_EQ(started.body, R"({"success":true,"message":"Git pull started."})");
  EXPECT_NE(finished_status().find(R"("status":"finished")"), std::string::npos);

  const std::string settings = read_file(instance_.path() / ".ombrix-app" / "settings.json");
  EXPECT_NE(settings.find("\"git_credentials\""), std::string::npos);
  EXPECT_EQ(settings.find("\"tok\""), std::string::npos);
  EXPECT_EQ(call(project_repo::api_git_saved_credentials, "ada").body, R"({"username":"ann"})");
  EXPECT_EQ(call(project_repo::api_git_saved_credentials, "sam").body, "null");

  remote_.commit("c.txt", "c\n", "third");
  ASSERT_EQ(call(project_repo::api_git_pull, "ada", std::string("{}")).status, 200);
  const auto status = finished_status();
  EXPECT_NE(status.find(R"("status":"finished")"), std::string::npos) << status;
  EXPECT_TRUE(fs::exists(project() / "c.txt"));
  EXPECT_EQ(stored_git()["last_pull"]["message"], "third");
  EXPECT_EQ(stored_git()["last_pull"]["ok"], true);

  // A superAdmin switching remembering off drops the credential; the next pull has none.
  ASSERT_EQ(save("sam", https_settings(false)).status, 200);
  EXPECT_EQ(read_file(instance_.path() / ".ombrix-app" / "settings.json").find("git_credentials"), std::string::npos);
  ASSERT_EQ(call(project_repo::api_git_pull, "ada", std::string("{}")).status, 200);
  EXPECT_NE(finished_status().find(R"("status":"error","log":)"), std::string::npos);
  EXPECT_EQ(state_->git.get().message, "git fetch failed");
  EXPECT_EQ(stored_git()["last_pull"]["ok"], false);
  EXPECT_EQ(stored_git()["last_pull"]["commit"], "");

  const std::string forgotten = R"({"success":true,"message":"Saved credentials forgotten."})";
  EXPECT_EQ(call(project_repo::api_git_forget_credentials, "ada").body, forgotten);
  EXPECT_EQ(call(project_repo::api_git_forget_credentials, "ada").body, forgotten);
}

TEST_F(GitRoutes, PullJobRefusalsAndAfterPullSteps) {
  const auto refused = call(project_repo::api_git_pull, "sam", std::string("{}"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.body, R"({"success":false,"message":"Configure and enable the Git repository first."})");
  ASSERT_EQ(save("sam", https_settings(false)).status, 200);
  const std::string creds = R"({"username":"ann","password":"tok"})";

  // A run in progress refuses the pull and leaves the status alone.
  state_->active_runs.with([](auto& runs) { runs.push_back(dashboard::ActiveRun{"r1", {}, {}, {}, {}, {}}); });
  const auto busy = call(project_repo::api_git_pull, "sam", creds);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"success":false,"message":"Cannot pull while a run is in progress."})");
  EXPECT_EQ(state_->git.get().status, "idle");
  state_->active_runs.set({});

  // A second pull while one is held open at the remote.
  write_file(hold_file(), "");
  ASSERT_EQ(call(project_repo::api_git_pull, "sam", creds).status, 200);
  const auto second = call(project_repo::api_git_pull, "ada", creds);
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.body, R"({"success":false,"message":"A pull is already in progress."})");
  fs::remove(hold_file());
  EXPECT_NE(finished_status().find(R"("status":"finished")"), std::string::npos);

  // The pre-script set to run on pull ends the log; a failing image build is the note.
  write_file(project() / "package.json", "{}");
  fs::create_directories(project() / "node_modules" / ".bin");
  write_file(project() / "node_modules" / ".bin" / "greet", "#!/bin/sh\necho pre-script says hello\n");
  fs::permissions(project() / "node_modules" / ".bin" / "greet", fs::perms::owner_all);
  auto doc = config::settings().load_velmora(project());
  doc.project_settings.pre_script = "npx greet";
  doc.project_settings.pre_script_enabled = true;
  doc.project_settings.pre_script_when = "pull";
  ASSERT_TRUE(config::settings().save_velmora(project(), doc).ok());
  ScopedEnv build("OMBRIX_RUNNER_BUILD", "1"), executor("OMBRIX_EXECUTOR", "container");
  const auto default_builder = project_repo::image_builder();
  project_repo::image_builder() = [](const fs::path&, config::Runtime, const std::optional<std::string>&,
                                     const git::LogSink& log) -> container::ImageChoice {
    log("building image\n");
    return common::Error("boom");
  };
  remote_.commit("d.txt", "d\n", "fourth");
  ASSERT_EQ(call(project_repo::api_git_pull, "sam", creds).status, 200);
  const auto status = common::Json::parse(finished_status());
  EXPECT_EQ(status["status"], "finished");
  EXPECT_EQ(status["message"], "Pulled, but the image build failed: boom");
  const std::string log = status["log"];
  EXPECT_TRUE(log.starts_with("$ git fetch --prune -- " + url() + " main\n")) << log;
  EXPECT_NE(log.find("fourth\nbuilding image\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("pre-script says hello\n")) << log;
  EXPECT_EQ(stored_git()["last_pull"]["message"], "Pulled, but the image build failed: boom");
  project_repo::image_builder() = default_builder;
}

// After a pull that builds the runner image, the pre-script runs in the image just built,
// and a build that failed is not tried again for it (a fake docker client, the real build).
TEST(AfterPull, ThePreScriptUsesThePullsImageOutcome) {
  for (const bool build_fails : {false, true}) {
    SCOPED_TRACE(build_fails ? "failed build" : "built");
    test_support::FakeDocker docker;
    if (build_fails) docker.answer("build", "no space left\n", 1);
    TempDir root;
    const fs::path project = root / "shop";
    write_file(project / "node_modules/@playwright/test/package.json", R"({"version": "1.48.2"})");
    write_file(project / "package.json", R"({"devDependencies": {"@playwright/test": "^1.40.0"}})");
    write_file(project / "node_modules/.bin/greet", "#!/bin/sh\necho hello\n");
    fs::permissions(project / "node_modules/.bin/greet", fs::perms::owner_all);
    auto doc = config::settings().load_velmora(project);
    doc.project_settings.pre_script = "npx greet";
    doc.project_settings.pre_script_enabled = true;
    doc.project_settings.pre_script_when = "pull";
    ASSERT_TRUE(config::settings().save_velmora(project, doc).ok());
    const std::map<std::string, std::string> env = {{"OMBRIX_RUNNER_BUILD", "1"}, {"OMBRIX_EXECUTOR", "container"}};
    const container::VarLookup vars = [&env](const std::string& name) -> std::optional<std::string> {
      const auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    std::string log;
    dashboard::AppState state;
    const auto note = project_repo::after_pull(
        project, vars, [&log](std::string_view t) { log.append(t); }, state);
    ASSERT_TRUE(note.has_value()) << log;
    EXPECT_EQ(docker.count("build"), 1u) << log;
    EXPECT_EQ(log.find("already built"), std::string::npos) << log;
    ASSERT_GE(docker.count("create"), 1u) << log << nlohmann::json(docker.commands()).dump();
    std::string created;
    for (const auto& call : docker.calls()) {
      if (call.empty() || call[0] != "create") continue;
      for (const auto& a : call) created += a + " ";
    }
    if (build_fails) {
      EXPECT_TRUE(note->starts_with(project_repo::kImageBuildFailed)) << *note;
    } else {
      ASSERT_TRUE(note->starts_with("Built ")) << *note;
      EXPECT_NE(created.find(note->substr(6) + " "), std::string::npos) << created;
    }
  }
}

}  // namespace
