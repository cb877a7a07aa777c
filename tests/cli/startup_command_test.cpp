// The built executable as a user starts it: the mode options, a fresh folder served and
// stopped, one dashboard per project, and the one-shot commands.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <spawn.h>

#include <fstream>
#include <thread>

#include "cli/run_ombrix.h"
#include "cli/serve.h"
#include "common/file_io.h"
#include "config/paths.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "net/http_test_support.h"
#include "storage/storage.h"
#include "support/accounts.h"
#include "support/build_paths.h"
#include "support/fake_program.h"
#include "support/fake_vault.h"
#include "support/free_port.h"
#include "support/git_peers.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::curl;
using test_support::free_port;
using test_support::ombrix;
using test_support::ServerProcess;
using test_support::TempDir;

// Polls until the server answers its health route (it may still be starting).
bool answers(std::uint16_t port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (curl({"http://127.0.0.1:" + std::to_string(port) + "/api/health"}).status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(StartupCommand, UsageErrorsAndThePackCheckTouchNothing) {
  TempDir dir;
  auto usage = ombrix(dir.path(), {"--workers", "abc"});
  EXPECT_EQ(usage.status, 2) << usage.out;
  EXPECT_NE(usage.out.find("For more information, try '--help'."), std::string::npos) << usage.out;

  // The pack check wins over every other mode and needs no instance.
  auto pack = ombrix(dir.path(), {"--verify-pack", "pack.zip", "--clone", "file:///x/app.git", "--serve"});
  EXPECT_EQ(pack.status, 2) << pack.out;
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(StartupCommand, TheFirstModeWinsAndNewKeysAreAnnouncedToExistingUsers) {
  TempDir fresh, used;
  // Secrets import before storage migration: its own refusal shows it ran, and nothing
  // was migrated.
  auto both = ombrix(fresh.path(), {"--secrets-import", "staging", "--migrate-storage", "sqlite"});
  EXPECT_EQ(both.status, 2);
  EXPECT_EQ(both.out.find("migrated"), std::string::npos) << both.out;
  EXPECT_EQ(both.out.find("New installation keys"), std::string::npos) << both.out;  // no users yet

  config::RunnerConfig cfg;
  cfg.users = {test_support::account("sam", "superAdmin")};
  ASSERT_TRUE(config::settings().save_runner_config(used.path(), cfg).ok());
  auto first = ombrix(used.path(), {"--migrate-storage", "sqlite"});
  EXPECT_NE(first.out.find("  New installation keys - everyone will need to sign in again.\n"
                           "  Any previously stored credential (Git, Xray, secret env vars) must be re-entered.\n"),
            std::string::npos)
      << first.out;
  auto second = ombrix(used.path(), {"--migrate-storage", "sqlite"});
  EXPECT_EQ(second.out.find("New installation keys"), std::string::npos) << second.out;
}

TEST(StartupCommand, AFolderWithAnAccountAndNoProjectIsServedAndSigtermEndsIt) {
  TempDir dir;
  // An account and no project: served as it is, never by the first-run setup wizard.
  test_support::past_setup(dir.path());
  const std::uint16_t port = free_port();
  // The legacy port variable stands in for the default port.
  ServerProcess server(dir.path(), {}, {"TRV_PORT=" + std::to_string(port)}, {"--serve"});
  ASSERT_EQ(server.port(), port) << server.startup();
  EXPECT_NE(server.startup().find("  Report dir:  " + (dir.path() / ".ombrix-app" / "run-history").string()),
            std::string::npos)
      << server.startup();
  EXPECT_TRUE(fs::exists(dir.path() / ".ombrix" / "runner-keys.json"));
  EXPECT_EQ(curl({server.url("/api/health")}).status, 200);
  const int ws = server.stop();
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
}

TEST(StartupCommand, AProjectDirectoryGivenServesOneDashboardOnTheFirstProjectsPort) {
  TempDir root, project;
  const std::uint16_t first = free_port();
  config::RunnerConfig cfg;
  cfg.users = {test_support::account("sam", "superAdmin")};
  cfg.projects = {{.name = "one", .path = "/srv/one", .port = first},
                  {.name = "two", .path = project.path().string(), .port = 1}};
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());
  ServerProcess server(root.path(), {"--project-dir", project.path().string()}, {}, {"--serve"});
  EXPECT_EQ(server.port(), first) << server.startup();
  EXPECT_NE(server.startup().find("  Project dir: " + project.path().string() + "\n  Report dir:  " +
                                  config::project_report_dir(root.path(), "two").string() + "\n\n"),
            std::string::npos)
      << server.startup();
  EXPECT_EQ(server.startup().find("MULTI-INSTANCE"), std::string::npos);
}

TEST(StartupCommand, OneDashboardPerProjectBesideTheLauncherSlot) {
  TempDir root, a, b;
  const std::uint16_t main_port = free_port(), pa = free_port(), pb = free_port();
  config::RunnerConfig cfg;
  cfg.users = {test_support::account("sam", "superAdmin")};
  cfg.projects = {{.name = "alpha", .path = a.path().string(), .port = pa},
                  {.name = "off", .path = "/nowhere", .port = 1, .enabled = false},
                  {.name = "beta-with-a-long-name", .path = b.path().string(), .port = pb}};
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());

  ServerProcess server(root.path(), {}, {}, {"--serve", "--port", std::to_string(main_port)});
  ASSERT_TRUE(server.wait_for("\n\n")) << server.startup();
  ASSERT_TRUE(server.wait_for("  Launcher:  http://localhost:" + std::to_string(main_port) + "\n")) << server.startup();
  const std::string& out = server.startup();
  EXPECT_NE(out.find("  OMBRIX - MULTI-INSTANCE MODE\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Skipping: off (disabled)\n\n"), std::string::npos) << out;
  EXPECT_NE(out.find("  Starting: alpha\n    Project dir: " + a.path().string() +
                     "\n    Report dir:  " + config::project_report_dir(root.path(), "alpha").string() +
                     "\n    Port:        " + std::to_string(pa) + "\n\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("  All instances started:\n    alpha                http://localhost:" + std::to_string(pa) +
                     "\n    off                  (disabled)\n    beta-with-a-long-name http://localhost:" +
                     std::to_string(pb) + "\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(answers(pa));
  EXPECT_TRUE(answers(pb));
  // Each dashboard knows the launcher's port.
  auto mode = curl({"http://127.0.0.1:" + std::to_string(pa) + "/api/mode"});
  EXPECT_NE(mode.body.find("\"launcher_port\":" + std::to_string(main_port)), std::string::npos) << mode.body;
}

// A port the test holds itself, on every address.
struct HeldPort : test_support::ListeningPort {
  HeldPort() : ListeningPort(INADDR_ANY) {}
};

TEST(StartupCommand, AProcessThatServesNothingEndsWithStatusOne) {
  TempDir root, a, b;
  HeldPort pa, pb, main_port;
  config::RunnerConfig cfg;
  cfg.users = {test_support::account("sam", "superAdmin")};
  cfg.projects = {{.name = "alpha", .path = a.path().string(), .port = pa.port()},
                  {.name = "beta", .path = b.path().string(), .port = pb.port()}};
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());
  const std::string nothing = "Error: " + std::string(cli::kNothingServed) + "\n";
  // Every dashboard's port taken, and the launcher skipped (alpha holds the main port) or
  // unable to bind its own.
  for (const std::uint16_t launcher : {pa.port(), main_port.port()}) {
    auto run = ombrix(root.path(), {"--serve", "--port", std::to_string(launcher)});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.out.ends_with(nothing)) << run.out;
    EXPECT_NE(run.out.find("  Error starting server on port " + std::to_string(pb.port())), std::string::npos)
        << run.out;
  }
  // One dashboard that serves is enough: the process goes on serving, and ends only as
  // before (here by SIGTERM).
  cfg.projects[1].port = free_port();
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());
  ServerProcess server(root.path(), {}, {}, {"--serve", "--port", std::to_string(pa.port())});
  ASSERT_TRUE(answers(cfg.projects[1].port)) << server.startup();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(answers(cfg.projects[1].port));  // still there after alpha's failure
  const int ws = server.stop();
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
}

TEST(StartupCommand, MigrateStorageMovesFilesHistoryIntoSqlite) {
  TempDir root;
  config::RunnerConfig cfg;
  cfg.storage = config::StorageBackend::kFiles;
  cfg.projects = {{.name = "shop", .path = "/srv/shop", .port = 3001},
                  {.name = "broken", .path = "/srv/broken", .port = 3002},
                  {.name = "absent", .path = "/srv/absent", .port = 3003}};
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());
  const fs::path shop = config::project_report_dir(root.path(), "shop");
  {
    auto files = storage::create_storage(shop, false);
    report::SavedRun run;
    run.id = "2024-01-01_00-00-00";
    run.timestamp = "2024-01-01T00:00:00+00:00";
    ASSERT_TRUE((*files)->persist_run(run, std::nullopt).ok());
  }
  const fs::path broken = config::project_report_dir(root.path(), "broken");
  fs::create_directories(broken / "runs.db");  // no database can be opened there

  auto refused = ombrix(root.path(), {"--migrate-storage", " sqlite"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_TRUE(refused.out.ends_with("  Unsupported migration target: ' sqlite'. Only 'sqlite' is supported.\n"))
      << refused.out;

  auto run = ombrix(root.path(), {"--migrate-storage", "SQLite"});
  EXPECT_EQ(run.status, 1) << run.out;  // the broken folder is named and fails the command
  EXPECT_NE(run.out.find("  shop: migrated 1 run(s) -> " + (shop / "runs.db").string() + "\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  broken: migration failed - "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("absent"), std::string::npos) << run.out;
  EXPECT_NE(
      run.out.find("\n  Total: 1 run(s) migrated. Storage backend set to 'sqlite' in .ombrix-app/settings.json\n"),
      std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  Not migrated: broken."), std::string::npos) << run.out;
  EXPECT_EQ(config::settings().load_runner_config(root.path()).storage, config::StorageBackend::kSqlite);
  auto db = storage::create_storage(shop, true);
  ASSERT_TRUE(db.ok());
  auto stored = (*db)->load_run("2024-01-01_00-00-00");
  ASSERT_TRUE(stored.ok());
  EXPECT_TRUE(stored->has_value());
  EXPECT_TRUE(fs::exists(shop / "2024-01-01_00-00-00" / "run.json"));  // the run folders stay
}

TEST(StartupCommand, SecretsImportDryRunPrintsThePlanAndWritesNothing) {
  TempDir root, project;
  const auto env_dir = *config::project_state_dir_in(root.path(), project.path()) / "env";
  write(env_dir / ".env_staging", "API_TOKEN=t0k\nBASE_URL=https://shop.test\nDB_PASSWORD=pw\n");
  const std::vector<std::string> base = {"--project-dir", project.path().string(), "--secrets-import", "staging"};

  auto missing = ombrix(root.path(), {"--project-dir", project.path().string(), "--secrets-import", "staging"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.out.find("  --secrets-import needs --to <vault://mount/path>\n"), std::string::npos) << missing.out;

  auto args = base;
  args.insert(args.end(), {"--to", "vault://kv/ombrix/staging", "--into-workflow", "nightly", "--dry-run"});
  const auto before = common::read_file(env_dir / ".env_staging");
  auto dry = ombrix(root.path(), args, {}, "y\n");
  EXPECT_EQ(dry.status, 0) << dry.out;
  const std::string plan =
      "\n  Would import 3 variable(s):\n"
      "    API_TOKEN                    -> vault  vault://kv/ombrix/staging#api_token\n"
      "    BASE_URL                     -> plain  (stays visible in the workflow)\n"
      "    DB_PASSWORD                  -> vault  vault://kv/ombrix/staging#db_password\n"
      "\n  Vault path:     vault://kv/ombrix/staging\n"
      "  Workflow:       nightly\n"
      "  The env file is left untouched. Switch the project off env files separately,\n"
      "  once a dry run of the workflow resolves cleanly.\n\n"
      "  Dry run - nothing was written.\n";
  EXPECT_TRUE(dry.out.ends_with(plan)) << dry.out;
  EXPECT_EQ(common::read_file(env_dir / ".env_staging").value(), before.value());

  // Not a dry run: the answer "n" cancels before any source is looked for.
  args.pop_back();
  auto cancelled = ombrix(root.path(), args, {}, "n\n");
  EXPECT_EQ(cancelled.status, 0);
  EXPECT_TRUE(cancelled.out.ends_with("  Proceed? [y/N]:   Cancelled. Nothing was written.\n")) << cancelled.out;
  auto no_vault = ombrix(root.path(), args, {}, " Y \n");
  EXPECT_EQ(no_vault.status, 1);
  EXPECT_TRUE(no_vault.out.ends_with("  No vault is configured. Set one up under Settings -> Secrets first.\n"))
      << no_vault.out;
}

TEST(StartupCommand, AConfirmedSecretsImportFindsTheWorkflowBeforeWritingToVault) {
  using common::Json;
  test_support::FakeVault vault(
      Json{{"POST /v1/kv/data/ombrix/staging", {Json{{"status", 200}, {"json", Json::object()}}}}});
  TempDir root, project;
  const auto env_dir = *config::project_state_dir_in(root.path(), project.path()) / "env";
  write(env_dir / ".env_staging", "API_TOKEN=t0k\nBASE_URL=https://shop.test\n");
  config::Velmora doc;
  config::Workflow wf;
  wf.id = "wf-1";
  wf.name = "nightly";
  doc.workflows.push_back(wf);
  ASSERT_TRUE(config::settings().save_velmora_in(root.path(), project.path(), doc).ok());
  const std::vector<std::string> env = {"OMBRIX_VAULT_ADDR=" + vault.url(), "OMBRIX_VAULT_TOKEN=tok"};
  auto args = [&](const std::string& workflow) {
    return std::vector<std::string>{"--project-dir", project.path().string(),     "--secrets-import", "staging",
                                    "--to",          "vault://kv/ombrix/staging", "--into-workflow",  workflow};
  };

  auto unknown = ombrix(root.path(), args("weekly"), env, "y\n");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_TRUE(unknown.out.ends_with("  Import failed: No workflow 'weekly' in this project\n")) << unknown.out;
  EXPECT_TRUE(vault.requests().empty());

  auto done = ombrix(root.path(), args("nightly"), env, "y\n");
  EXPECT_EQ(done.status, 0) << done.out;
  EXPECT_NE(
      done.out.find("  Imported. The env file at " + (env_dir / ".env_staging").string() + " was not modified.\n"),
      std::string::npos)
      << done.out;
  const auto vars = config::settings().load_velmora_in(root.path(), project.path()).workflows.at(0).env_vars;
  ASSERT_EQ(vars.size(), 2u);
  EXPECT_EQ(vars[0].key, "API_TOKEN");
  EXPECT_EQ(vars[0].value, "vault://kv/ombrix/staging#api_token");
  EXPECT_EQ(vars[1].value, "https://shop.test");
  bool wrote = false;
  for (const auto& r : vault.requests())
    wrote = wrote || (r["method"] == "POST" && r["body"].get<std::string>().find("t0k") != std::string::npos);
  EXPECT_TRUE(wrote);
}

// A bare repository holding one commit of a Node project, served over plain HTTP to
// anyone by git http-backend.
class BareRepo {
 public:
  BareRepo() : server_(dir_.path() / "team", "", "") {
    const fs::path work = dir_.path() / "work";
    write(work / "package.json", "{\"name\": \"app\"}\n");
    git({"-C", work.string(), "init", "-q", "-b", "main"});
    git({"-C", work.string(), "add", "."});
    git({"-C", work.string(), "-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "first"});
    git({"clone", "-q", "--bare", work.string(), (dir_.path() / "team" / "app.git").string()});
  }
  std::string url() const { return server_.url("app.git"); }
  std::string file_url() const { return "file://" + (dir_.path() / "team" / "app.git").string(); }

 private:
  static void git(std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    auto r = test_support::run_command(args);
    ASSERT_EQ(r.status, 0) << r.out;
  }
  TempDir dir_;
  test_support::GitHttpServer server_;
};

TEST(CloneCommand, ALocalBareRepositoryBecomesAProject) {
  TempDir root;
  BareRepo repo;
  auto run = ombrix(root.path(), {"--clone", repo.url(), "--serve"});
  ASSERT_EQ(run.status, 0) << run.out;
  const fs::path checkout = root.path() / "checkouts" / "app";
  EXPECT_NE(run.out.find("Cloning " + repo.url() + "\n  into " + checkout.string() + "\n"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  HEAD is now at "), std::string::npos);
  EXPECT_NE(run.out.find(" first\n"), std::string::npos);
  EXPECT_TRUE(
      run.out.ends_with("\n  Added project 'app' on port 3001 (node)\n  Restart the server for it to be served.\n"))
      << run.out;
  EXPECT_EQ(run.out.find("Dashboard running"), std::string::npos);  // the clone ends the process

  const auto cfg = config::settings().load_runner_config(root.path());
  ASSERT_EQ(cfg.projects.size(), 1u);
  EXPECT_EQ(cfg.projects[0].name, "app");
  EXPECT_EQ(cfg.projects[0].path, checkout.string());
  EXPECT_EQ(cfg.projects[0].port, 3001);
  EXPECT_EQ(cfg.projects[0].runtime, "node");
  const auto doc = config::settings().load_velmora_in(root.path(), checkout);
  ASSERT_TRUE(doc.git.has_value());
  EXPECT_EQ((*doc.git)["remote"], repo.url());
  EXPECT_EQ((*doc.git)["branch"], "main");
  EXPECT_EQ((*doc.git)["auth"]["method"], "https");
  EXPECT_EQ(doc.project_settings.runtime.text(), "node");

  // The same name again (any case): refused before anything is cloned.
  auto again = ombrix(root.path(), {"--clone", repo.url(), "--clone-name", "APP"});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "Error: A project named 'APP' already exists - pass --clone-name to pick another.\n");
}

// The clone is git::clone's: its texts for git's failures, and the protocol policy.
TEST(CloneCommand, FailuresAndRefusedTransportsAreTheClonesOwn) {
  TempDir root;
  BareRepo repo;
  const std::string refused =
      "Error: The git transport '{}' is not allowed on this server "
      "(OMBRIX_GIT_ALLOW_PROTOCOL allows {}).\n";
  const auto filled = [&](const std::string& transport, const std::string& allowed) {
    std::string text = refused;
    text.replace(text.find("{}"), 2, transport);
    text.replace(text.find("{}"), 2, allowed);
    return text;
  };
  auto file = ombrix(root.path(), {"--clone", repo.file_url()});
  EXPECT_EQ(file.status, 1);
  EXPECT_TRUE(file.out.ends_with(filled("file", "https:http:ssh"))) << file.out;
  auto http = ombrix(root.path(), {"--clone", repo.url()}, {"OMBRIX_GIT_ALLOW_PROTOCOL=https"});
  EXPECT_EQ(http.status, 1);
  EXPECT_TRUE(http.out.ends_with(filled("http", "https"))) << http.out;

  const std::string url = "https://127.0.0.1:9/team/app.git";
  std::string twenty, last12;
  for (int i = 1; i <= 20; ++i) {
    twenty += "line " + std::to_string(i) + "\n";
    if (i > 8) last12 += (i > 9 ? "\n" : "") + ("line " + std::to_string(i));
  }
  struct Case {
    std::string err;
    int code;
    std::string message;
  };
  const Case cases[] = {
      {twenty, 128, "git clone failed (exit 128):\n" + last12},
      {"fatal: could not read Username for 'https://127.0.0.1:9': terminal prompts disabled\n", 128,
       "git clone failed (exit 128):\nfatal: could not read Username for 'https://127.0.0.1:9': terminal prompts "
       "disabled\n\nThis repository needs credentials. For HTTPS, supply a username and a personal access token."},
      {"", 2, "git clone failed with exit code 2"},
      {"", 0,
       "Cloned " + url +
           " but it has no checked-out commit - the remote is empty, or its default branch does "
           "not exist. Name the branch explicitly and try again."},
  };
  test_support::FakeProgram git("git");
  for (const auto& c : cases) {
    git.answer("", c.code, c.err);
    auto run = ombrix(root.path(), {"--clone", url});
    EXPECT_EQ(run.status, 1) << run.out;
    EXPECT_TRUE(run.out.ends_with("Error: " + c.message + "\n")) << run.out;
    EXPECT_NE(run.out.find("  into " + (root.path() / "checkouts" / "app").string() + "\ngit clone " + url + "\n"),
              std::string::npos)
        << run.out;
  }
  EXPECT_FALSE(fs::exists(root.path() / "checkouts" / "app"));
  EXPECT_TRUE(config::settings().load_runner_config(root.path()).projects.empty());
}

TEST(CloneCommand, RefusalsAndFailuresLeaveNothingBehind) {
  TempDir root;
  BareRepo repo;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {{"--clone", "https://me:secret@127.0.0.1:9/team/app.git"},
       2,
       "  The clone URL carries a password (user:password@). Clone with the URL alone and store the credentials "
       "in the project's Git settings (Settings -> Git) instead.\n"},
      {{"--clone", repo.url(), "--clone-name", "a/b"},
       2,
       "  Name must be 1-64 chars (letters, digits, space, . _ -). Pass --clone-name.\n"},
      {{"--clone", "https://127.0.0.1:9/.git"},
       2,
       "  Name must be 1-64 chars (letters, digits, space, . _ -). Pass --clone-name.\n"},
      {{"--clone", repo.url(), "--clone-port", "80"}, 2, "  --clone-port must be an integer between 1024 and 65535.\n"},
      {{"--clone", repo.url(), "--clone-port", "3000"},
       1,
       "  Port 3000 is already used by the launcher or another project.\n"},
      {{"--clone", "git@127.0.0.1:team/app.git"},
       1,
       "Error: This is an SSH URL, but no instance SSH key has been generated yet. Generate one in the launcher "
       "and add it to the repository as a deploy key.\n"},
  };
  for (const auto& c : cases) {
    auto run = ombrix(root.path(), c.args);
    EXPECT_EQ(run.status, c.status) << c.args[1];
    EXPECT_TRUE(run.out.ends_with(c.out)) << c.args[1] << "\n" << run.out;
  }
  EXPECT_FALSE(fs::exists(root.path() / "checkouts" / "app"));

  auto subdir = ombrix(root.path(), {"--clone", repo.url(), "--clone-subdir", "suite"});
  EXPECT_EQ(subdir.status, 1);
  EXPECT_TRUE(subdir.out.ends_with("Error: 'suite' does not exist in this repository.\n")) << subdir.out;
  EXPECT_FALSE(fs::exists(root.path() / "checkouts" / "app"));
  EXPECT_TRUE(config::settings().load_runner_config(root.path()).projects.empty());

  // The keystore exists from the first run on: the outputs below are the command's alone.
  // Every automatic port taken: the operator is asked for one.
  config::RunnerConfig full;
  for (std::uint16_t p = 3001; p <= 3999; ++p)
    full.projects.push_back({.name = "p" + std::to_string(p), .path = "/x", .port = p});
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), full).ok());
  auto taken = ombrix(root.path(), {"--clone", repo.url()});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.out, "Error: Every port from 3001 to 3999 is taken by a project - pass --clone-port to pick one.\n");
  auto chosen = ombrix(root.path(), {"--clone", repo.url(), "--clone-port", "  4000abc"});
  EXPECT_EQ(chosen.status, 0) << chosen.out;
  EXPECT_EQ(config::settings().load_runner_config(root.path()).projects.back().port, 4000);
}

}  // namespace

namespace {

// True once the process is gone or a zombie, within 20 s.
bool ends(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    if (line.find(") Z ") != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

TEST(CloneCommand, SigtermKillsTheTimedCloneBeforeTheProcessEnds) {
  TempDir root;
  test_support::FakeProgram git("git", "echo $$ > \"$d/pid.tmp\"; mv \"$d/pid.tmp\" \"$d/pid\"; sleep 60\n");
  std::vector<std::string> argv = {test_support::kOmbrixBinary, "--clone", "https://127.0.0.1:9/app.git"};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa, root.path().c_str());
  pid_t pid = 0;
  ASSERT_EQ(::posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ), 0);
  posix_spawn_file_actions_destroy(&fa);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(git.dir() / "pid") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(git.dir() / "pid"));
  pid_t clone_pid = 0;
  std::ifstream(git.dir() / "pid") >> clone_pid;
  ::kill(pid, SIGTERM);
  int ws = 0;
  ::waitpid(pid, &ws, 0);
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
  EXPECT_TRUE(ends(clone_pid));
}

}  // namespace
