// The built executable serving a project dashboard on 127.0.0.1: its start-up, every row
// of the route table, the information routes and the session gate.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/dashboard_table.h"
#include "common/build_info.h"
#include "common/file_io.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "net/http_test_support.h"
#include "report/report.h"
#include "report/saved_run.h"
#include "secrets/keystore.h"
#include "storage/storage.h"
#include "support/accounts.h"
#include "support/build_paths.h"
#include "support/fake_docker.h"
#include "support/fixture_projects.h"
#include "support/instance.h"
#include "support/temp_dir.h"
#include "tokens/session_token.h"

namespace {

namespace fs = std::filesystem;
using test_support::account;
using test_support::curl;
using test_support::filled;
using test_support::ServerProcess;
using test_support::TempDir;

using test_support::Instance;

// Starts the real server once for each storage setting and checks that its start-up lines come in
// a fixed order. The report folder is filled beforehand, because the queue and any old runs are
// read during start-up.
TEST(Dashboard, StartUpLinesInOrder) {
  struct Case {
    std::optional<config::StorageBackend> storage;
    bool leftover_run;
    std::vector<std::string> lines;
  };
  // With no storage chosen the server uses SQLite, and a run left in files is moved over before
  // the storage line is printed. The last line stops before the port, which differs from start to
  // start.
  const Case cases[] = {
      {config::StorageBackend::kFiles,
       false,
       {"  Loaded 0 schedule(s), 1 user(s)", "  Storage:   files",
        "  Queue:     restored 2 pending run(s) from queue.json", "  Dashboard running at http://localhost:"}},
      {std::nullopt,
       true,
       {"  Loaded 0 schedule(s), 1 user(s)", "  Migrated 1 run(s) from files to SQLite", "  Storage:   sqlite",
        "  Queue:     restored 2 pending run(s) from queue.json", "  Dashboard running at http://localhost:"}},
  };
  for (const Case& c : cases) {
    Instance inst;
    config::RunnerConfig cfg;
    cfg.users = {account("sam", "superAdmin")};
    cfg.storage = c.storage;
    inst.save(cfg);
    fs::create_directories(inst.report_dir());
    // The two entries have different shapes, one an object with an extra field and one a plain
    // array. Both are accepted, hence the two restored runs.
    std::ofstream(inst.report_dir() / "queue.json") << R"([{"id":"a","extra":1},["b",null,null,null,null,null]])";
    if (c.leftover_run) {
      report::SavedRun run;
      run.id = "2024-01-01_00-00-00";
      run.timestamp = "2024-01-01T00:00:00+00:00";
      // With false the run is stored as files, which gives the later start something to migrate.
      auto files = storage::create_storage(inst.report_dir(), false);
      ASSERT_TRUE((*files)->persist_run(run, std::nullopt).ok());
    }
    ServerProcess server(inst.path(), inst.serve_args());
    ASSERT_NE(server.port(), 0) << server.startup();
    std::size_t at = 0;
    for (const auto& line : c.lines) {
      const auto found = server.startup().find(line, at);
      ASSERT_NE(found, std::string::npos) << line << "\n" << server.startup();
      // The next search begins after the line just found, so the lines must appear in this order
      // and not merely somewhere.
      at = found + line.size();
    }
  }
}

// Holds a port open and starts the server on it. The bind must fail before settings are loaded or
// folders made, so that a second start by mistake leaves no trace.
TEST(Dashboard, ABoundPortFailsBeforeAnyOtherStep) {
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at zero, so the system picks a free one; it is read back from the socket once
  // that listens.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string port = std::to_string(ntohs(addr.sin_port));

  TempDir dir;
  test_support::past_setup(dir.path());
  // With exec the program takes the shell's place, so the status checked is its own. Its error
  // output is merged into the text that is searched.
  auto run = test_support::run_command({"/bin/sh", "-c",
                                        "cd '" + dir.path().string() + "' && exec '" + test_support::kOmbrixBinary +
                                            "' --serve --port " + port + " 2>&1"});
  ::close(holder);
  EXPECT_EQ(run.status, 1) << run.out;
  EXPECT_NE(run.out.find("Error: "), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Loaded"), std::string::npos) << run.out;
  EXPECT_FALSE(fs::exists(dir.path() / "run-history"));
}

// Takes its rows from the server's own route table, so a new route is tested without a change
// here. Each row is called without a session, with one, by HEAD if it is a GET, by OPTIONS, and by
// a method it does not have.
TEST(Dashboard, EveryRowOfTheTableAnswers) {
  Instance inst;
  config::RunnerConfig cfg;
  cfg.users = {account("sam", "superAdmin")};
  inst.save(cfg);
  ServerProcess server(inst.path(), {});
  ASSERT_NE(server.port(), 0) << server.startup();
  const std::string session = inst.cookie("sam");
  for (const dashboard::Route& row : app::dashboard_routes()) {
    const std::string path = filled(row.pattern);
    const std::string what = std::string(row.method) + " " + path;
    // A logout ends the session on the server: each row starts from the saved accounts.
    inst.save(cfg);
    // Bodies are read before the session is looked at: routes that take one get "{}", the
    // Xray forms the least they decode (credentials that reach nothing outside).
    std::vector<std::string> body;
    const std::string json = path.starts_with("/api/admin/xray/")
                                 ? R"({"auth":{"deployment":"server","baseUrl":"http://127.0.0.1:1"}})"
                                 : "{}";
    if (row.method != "GET") body = {"-H", "Content-Type: application/json", "-d", json};
    // Puts each part in front of the last, so curl gets the method, then the body, then the
    // caller's own arguments, and the address at the end.
    const auto call = [&](std::vector<std::string> args) {
      args.insert(args.begin(), body.begin(), body.end());
      args.insert(args.begin(), {"-X", std::string(row.method)});
      args.push_back(server.url(path));
      return curl(args);
    };
    auto anonymous = call({});
    // The report-file rows are open at the router (a report's own web app manifest needs no
    // session); their handler gates every other file.
    const bool handler_gated =
        row.pattern.starts_with("/api/reports/{id}/files/") || row.pattern.starts_with("/api/reports/{id}/allure/");
    // Three kinds of row: those behind a session answer 401 in one fixed form, those with a token
    // of their own answer 401 in another, and open ones must not answer 401 at all.
    if ((row.gate != dashboard::Gate::kAnyone && row.gate != dashboard::Gate::kTokenHolder) || handler_gated) {
      EXPECT_EQ(anonymous.status, 401) << what;
      EXPECT_EQ(anonymous.body, R"({"error":"Unauthorized"})") << what;
    } else if (row.gate == dashboard::Gate::kTokenHolder) {
      EXPECT_EQ(anonymous.status, 401) << what;
      EXPECT_EQ(anonymous.body, R"({"error":"Missing bearer token.","status":"error"})") << what;
    } else {
      EXPECT_NE(anonymous.status, 401) << what;
    }
    // Signed in, these would restart this server or run the installers; their own tests
    // cover them.
    const bool side_effects = path == "/api/admin/restart" || path == "/api/admin/reinstall-browsers" ||
                              path == "/api/admin/install-dependencies";
    auto signed_in = side_effects ? anonymous : call({"-H", session});
    // A session is no credential where the route's own token is.
    if (row.gate != dashboard::Gate::kTokenHolder && !side_effects) {
      EXPECT_NE(signed_in.status, 401) << what;
    }
    EXPECT_NE(signed_in.status, 0) << what;
    if (row.method == "GET") {
      // HEAD must answer as GET does, with the same status and the length of the GET body, but
      // without sending the body. This also needs two calls in a row to give bodies of equal
      // length.
      auto head = curl({"-I", "-H", session, server.url(path)});
      EXPECT_EQ(head.status, signed_in.status) << what;
      // An answer with status 204 has no content, so no length is expected of it.
      if (signed_in.status != 204) {
        EXPECT_EQ(head.headers["content-length"], std::to_string(signed_in.body.size())) << what;
      }
      EXPECT_TRUE(head.body.empty()) << what;
    }
    auto options = curl({"-X", "OPTIONS", server.url(path)});
    EXPECT_EQ(options.status, 200) << what;
    // The allowed methods must include the row's own; others may share the path.
    EXPECT_NE(options.headers["allow"].find(row.method), std::string::npos) << what;
    EXPECT_EQ(options.headers["content-type"], "text/plain") << what;
    auto unknown = curl({"-X", "PATCH", server.url(path)});
    // An unknown method gets the plain 404 page, without an Allow header, under these prefixes and
    // for paths that look like files. Other paths are not checked here.
    if (path.starts_with("/api") || path.starts_with("/static") || path.find('.') != std::string::npos) {
      EXPECT_EQ(unknown.status, 404) << what;
      EXPECT_NE(unknown.body.find("<pre>Cannot PATCH " + path + "</pre>"), std::string::npos) << what;
      EXPECT_FALSE(unknown.headers.count("allow")) << what;
    }
  }
  // Fallbacks of the whole dashboard.
  auto options = curl({"-X", "OPTIONS", server.url("/runs")});
  // This path belongs to the page fallback, which answers only GET and HEAD.
  EXPECT_EQ(options.body, "GET, HEAD");
  // Any page path gets the same HTML shell, even one for a run that does not exist.
  auto shell = curl({server.url("/runs/42")});
  EXPECT_EQ(shell.status, 200);
  EXPECT_EQ(shell.headers["content-type"], "text/html; charset=utf-8");
  auto post_root = curl({"-X", "POST", server.url("/")});
  EXPECT_EQ(post_root.status, 404);
  EXPECT_NE(post_root.body.find("<pre>Cannot POST /</pre>"), std::string::npos);
  EXPECT_FALSE(post_root.headers.count("allow"));
  auto api = curl({server.url("/api/nothing?x=1")});
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.headers["content-security-policy"], "default-src 'none'");
  // The query is left out of the message: ?x=1 does not appear.
  EXPECT_NE(api.body.find("<pre>Cannot GET /api/nothing</pre>"), std::string::npos);
  // Unlike a page path, an unknown API path is a 404 even for OPTIONS.
  EXPECT_EQ(curl({"-X", "OPTIONS", server.url("/api/nothing")}).status, 404);
}

// Compares whole bodies, so a new, renamed or reordered field in either answer fails this test.
TEST(Dashboard, HealthAndMode) {
  Instance inst;
  config::RunnerConfig cfg;
  // The trailing slash makes the saved path differ in text from the folder the server is given;
  // the name "shop" in the mode answer shows that they still match.
  cfg.projects = {{.name = "shop", .path = inst.path().string() + "/", .port = 1}};
  cfg.users = {account("sam", "superAdmin")};
  inst.save(cfg);
  // One dashboard for the project (with projects and no project folder given, start-up
  // would serve one dashboard per project behind the launcher).
  ServerProcess server(inst.path(), {"--project-dir", inst.path().string()});
  ASSERT_NE(server.port(), 0) << server.startup();
  const std::string commit(common::commit());
  const std::string version = common::full_version();
  auto first = curl({server.url("/api/health")});
  // The uptime is in whole seconds, so the zero holds only if the first request comes within a
  // second of the start.
  EXPECT_EQ(first.body, R"({"commit":")" + commit + R"(","ok":true,"uptime_s":0,"version":")" + version + "\"}");
  // A little over two seconds, so that the uptime, cut to whole seconds, reads 2.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  auto later = curl({server.url("/api/health")});
  EXPECT_EQ(later.body, R"({"commit":")" + commit + R"(","ok":true,"uptime_s":2,"version":")" + version + "\"}");
  // The command line's version is the same text, the build's own commit.
  const auto printed = test_support::run_command({test_support::kOmbrixBinary, "--version"});
  EXPECT_EQ(printed.out, "ombrix " + nlohmann::json::parse(first.body)["version"].get<std::string>() + "\n");
  auto mode = curl({server.url("/api/mode")});
  EXPECT_EQ(mode.headers["content-type"], "application/json; charset=utf-8");
  EXPECT_EQ(mode.body, R"({"commit":")" + commit +
                           R"(","launcher_port":null,"mode":"dashboard","project_name":"shop","version":")" + version +
                           "\"}");
}

// Covers who may read the capabilities, then the shape of the answer, and last that it follows
// lock files and settings while the server keeps running.
TEST(Dashboard, CapabilitiesNeedASessionInsideTheWhitelist) {
  Instance inst;
  config::RunnerConfig cfg;
  cfg.projects = {{.name = "shop", .path = inst.path().string(), .port = 1}};
  cfg.users = {account("vera", "viewer", std::vector<std::string>{"shop"}),
               account("otto", "viewer", std::vector<std::string>{"SHOP"}), account("bea", "executor"),
               account("sam", "superAdmin")};
  inst.save(cfg);
  // The spaces and the plus sign are dropped, so the answer below reports 3 both as requested and
  // in force.
  ServerProcess server(inst.path(), {"--project-dir", inst.path().string()}, {"OMBRIX_MAX_CONCURRENT_RUNS= +3 "});
  ASSERT_NE(server.port(), 0) << server.startup();
  const std::string url = server.url("/api/capabilities");
  struct Case {
    std::string what;
    std::vector<std::string> args;
    int status;
    // Left empty where only the status matters; the body is then not compared.
    std::string body;
  };
  // The last argument of a token is its age in seconds: 3690 is past the hour and its leeway, 3620
  // is within it. A bad cookie is final, so the valid bearer token next to it does not help. The
  // token for "nobody" is refused for want of an account.
  const Case cases[] = {
      {"no session", {}, 401, R"({"error":"Unauthorized"})"},
      {"viewer in the whitelist", {"-H", inst.cookie("vera")}, 200, ""},
      {"bearer", {"-H", "Authorization: Bearer " + inst.token("vera")}, 200, ""},
      {"whitelist differs in case", {"-H", inst.cookie("otto")}, 403, R"({"error":"No access to this project."})"},
      {"no projects", {"-H", inst.cookie("bea")}, 403, R"({"error":"No access to this project."})"},
      {"superAdmin", {"-H", inst.cookie("sam")}, 200, ""},
      {"another instance's key", {"-H", "Cookie: token=" + inst.token("sam", "another-secret")}, 401, ""},
      {"expired beyond the leeway", {"-H", "Cookie: token=" + inst.token("sam", {}, 3600 + 90)}, 401, ""},
      {"expired within the leeway", {"-H", "Cookie: token=" + inst.token("sam", {}, 3600 + 20)}, 200, ""},
      {"invalid cookie, valid bearer",
       {"-H", "Cookie: token=nope", "-H", "Authorization: Bearer " + inst.token("sam")},
       401,
       ""},
      {"unknown account", {"-H", inst.cookie("nobody")}, 401, ""},
  };
  for (const Case& c : cases) {
    auto args = c.args;
    args.push_back(url);
    auto r = curl(args);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.what;
    }
  }
  auto ok = curl({"-H", inst.cookie("sam"), url});
  // In the order in which the answer must list them, which is alphabetical.
  const std::vector<std::string> keys = {"allure_missing",
                                         "bun",
                                         "bun_in_container",
                                         "dependency_install_label",
                                         "env_files_enabled",
                                         "git",
                                         "git_repo_beyond_project",
                                         "java",
                                         "max_concurrent_runs",
                                         "max_concurrent_runs_requested",
                                         "package_manager",
                                         "package_manager_detected",
                                         "runtime"};
  std::size_t at = 0;
  for (const auto& k : keys) {
    const auto found = ok.body.find("\"" + k + "\":", at);
    ASSERT_NE(found, std::string::npos) << k << " in " << ok.body;
    // Moves the search forward, so a field that comes too early is not found and fails the test.
    at = found;
  }
  // The project has no lock file yet: npm is used all the same, while the detected manager is
  // null.
  EXPECT_NE(ok.body.find(R"("dependency_install_label":"npm ci")"), std::string::npos) << ok.body;
  EXPECT_NE(ok.body.find(R"("git_repo_beyond_project":false)"), std::string::npos) << ok.body;
  EXPECT_NE(ok.body.find(R"("max_concurrent_runs":3,"max_concurrent_runs_requested":3)"), std::string::npos) << ok.body;
  EXPECT_NE(ok.body.find(R"("package_manager":"npm","package_manager_detected":null,"runtime":"node")"),
            std::string::npos)
      << ok.body;

  // Asked again and again, the answer follows the project's lock files as they come and go.
  const auto detected = [&] {
    const auto body = curl({"-H", inst.cookie("sam"), url}).body;
    const std::string key = R"("package_manager_detected":)";
    const auto at = body.find(key);
    return at == std::string::npos ? body : body.substr(at + key.size(), body.find(',', at) - at - key.size());
  };
  EXPECT_EQ(detected(), "null");
  test_support::write_file(inst.path() / "package-lock.json", "{}");
  EXPECT_EQ(detected(), R"("npm")");
  // Asked a second time with nothing changed, since a remembered answer must be the same as a new
  // one.
  EXPECT_EQ(detected(), R"("npm")");
  test_support::write_file(inst.path() / "bun.lock", "");
  // Lock files of two managers contradict each other, so none counts as detected. Removing one
  // settles it again.
  EXPECT_EQ(detected(), "null");
  fs::remove(inst.path() / "package-lock.json");
  EXPECT_EQ(detected(), R"("bun")");

  // ... and the project's settings as another writer saves them.
  const auto chosen = [&] {
    const auto body = curl({"-H", inst.cookie("sam"), url}).body;
    return body.find(R"("package_manager":"bun")") != std::string::npos ? "bun" : body;
  };
  // Checked before the save, so that "bun" below can only come from the new settings; the bun.lock
  // found above does not change the manager in use.
  EXPECT_EQ(curl({"-H", inst.cookie("sam"), url}).body.find(R"("package_manager":"bun")"), std::string::npos);
  const config::StateRootPath root = inst.path();
  // Loads the saved document and changes one field, so the save keeps everything else in it.
  config::Velmora doc = config::settings().load_velmora_in(root, inst.path());
  doc.project_settings.package_manager = "bun";
  ASSERT_TRUE(config::settings().save_velmora_in(root, inst.path(), doc).ok());
  EXPECT_EQ(chosen(), "bun");
  EXPECT_EQ(chosen(), "bun");
}

TEST(Dashboard, EnvironmentReportsTheProjectsPlaywrightBrowsersAndDisk) {
  // The dashboard's project is the folder it is started in: give it Playwright.
  Instance inst;
  // A link is enough for the version to be found, and saves copying the whole package tree.
  fs::create_directory_symlink(test_support::kPlaywrightFixture / "node_modules", inst.path() / "node_modules");
  config::RunnerConfig cfg;
  cfg.projects = {{.name = "shop", .path = inst.path().string(), .port = 1}};
  cfg.users = {account("sam", "superAdmin")};
  inst.save(cfg);
  ServerProcess server(inst.path(), {"--project-dir", inst.path().string()}, {"PLAYWRIGHT_DOWNLOAD_HOST="});
  ASSERT_NE(server.port(), 0) << server.startup();
  const std::string url = server.url("/api/environment");
  EXPECT_EQ(curl({url}).status, 401);

  // Takes the last such field and all that follows. The mirror section has a time of its own
  // further up, which a search from the front would find instead.
  const auto checked_at = [](const std::string& body) { return body.substr(body.rfind("\"checked_at\":")); };
  auto first = curl({"-H", inst.cookie("sam"), url});
  ASSERT_EQ(first.status, 200) << first.body;
  // A reverse search limited to position 0 finds the text only at the very start, so this pins
  // down the first fields and their order.
  EXPECT_EQ(first.body.rfind(R"({"playwright":{"version":"1.65.1","source":"node"},"browsers":[{"title":")", 0), 0u)
      << first.body;
  EXPECT_NE(first.body.find(R"("mirror":{"host":null,"artifacts":[],"missing":0,"checked_at":)"), std::string::npos);
  EXPECT_NE(first.body.find(R"("disk":{"path":")" + inst.path().string() + R"(","free_bytes":)"), std::string::npos);
  auto cached = curl({"-H", inst.cookie("sam"), url});
  // The time of the check is unchanged, which shows that the second answer was remembered and not
  // worked out again.
  EXPECT_EQ(checked_at(cached.body), checked_at(first.body));
  // The parameter forces a new check despite the remembered answer, so the time must differ.
  auto refreshed = curl({"-H", inst.cookie("sam"), url + "?refresh=1"});
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_NE(checked_at(refreshed.body), checked_at(first.body));
}

}  // namespace

namespace {

// Follows the configs from the folder listing to the project names, for users who may start a
// listing and for those who may only read one. The order matters: the readers go first, while
// nothing has been listed yet.
TEST(Dashboard, ConfigsAndTheirPlaywrightProjects) {
  Instance inst;
  fs::copy(test_support::kPlaywrightFixture / "playwright.config.js", inst.path() / "playwright.config.js");
  fs::create_directory_symlink(test_support::kPlaywrightFixture / "node_modules", inst.path() / "node_modules");
  std::ofstream(inst.path() / "playwright.smoke.config.ts") << "export default { projects: [{ name: 'smoke' }] };\n";
  // Contains the right words but does not begin with them, so it must not be offered as a config.
  std::ofstream(inst.path() / "notplaywright.config.ts") << "x";
  config::RunnerConfig cfg;
  auto limited = account("ed", "executor");
  // The workflow list is what makes this executor a mere reader here: a listing belongs to no
  // workflow, so the list does not cover it.
  limited.workflows = std::vector<std::string>{"w1"};
  cfg.users = {account("ada", "admin"), account("vic", "viewer"), limited};
  inst.save(cfg);
  ServerProcess server(inst.path(), {});
  ASSERT_NE(server.port(), 0) << server.startup();

  auto configs = curl({"-H", inst.cookie("vic"), server.url("/api/configs")});
  EXPECT_EQ(configs.status, 200);
  EXPECT_EQ(configs.body, R"(["playwright.config.js","playwright.smoke.config.ts"])");

  // Readers without the start right get the written names and start nothing.
  for (const char* reader : {"vic", "ed"}) {
    auto read = curl({"-H", inst.cookie(reader), server.url("/api/projects/playwright.smoke.config.ts")});
    // The name is read from the config's text, and "unresolved" tells the page that Playwright has
    // not confirmed it.
    EXPECT_EQ(read.body, R"({"names":["smoke"],"state":"unresolved","jsonReporter":false})") << reader;
  }
  // A listing makes this folder for its work, so its absence proves that the readers started none.
  EXPECT_FALSE(fs::exists(inst.report_dir() / ".config-projects"));
  // The admin may start a listing, so this request runs the fixture's Playwright and waits for its
  // names.
  auto listed = curl({"-H", inst.cookie("ada"), server.url("/api/projects/playwright.config.js")});
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body, R"({"names":["chromium"],"state":"resolved","jsonReporter":true})");
  // %2E is decoded to a dot, so this is the config just listed, and a viewer gets the names the
  // admin's request produced.
  auto cached = curl({"-H", inst.cookie("vic"), server.url("/api/projects/playwright%2Econfig.js")});
  EXPECT_EQ(cached.body, R"({"names":["chromium"],"state":"resolved","jsonReporter":true})");

  // A file that is no Playwright config gives null names and no jsonReporter field, even for a
  // user who may start listings.
  EXPECT_EQ(curl({"-H", inst.cookie("ada"), server.url("/api/projects/notplaywright.config.ts")}).body,
            R"({"names":null,"state":"unresolved"})");
  // The percent sign is not followed by two hex digits, so decoding fails before any config is
  // looked up.
  auto bad = curl({"-H", inst.cookie("ada"), server.url("/api/projects/%zz")});
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(bad.body, R"({"error":"Failed to decode param '%zz'"})");
  EXPECT_EQ(curl({server.url("/api/projects/playwright.config.js")}).status, 401);
}

}  // namespace

namespace {

// In container mode a start removes containers left by an earlier run of the same instance and
// project. The second half starts without that mode and expects docker to be left alone.
TEST(Dashboard, ContainerModeSweepsTheProjectsLeftoverContainers) {
  const std::string ids = std::string(12, 'a') + "\n" + std::string(12, 'b') + "\n";
  {
    // The inner block ends the first server before its fake goes and before the second half sets
    // up its own, so the calls of the two are not mixed.
    test_support::FakeDocker docker;
    docker.answer("ps", ids, 0);
    Instance inst;
    test_support::past_setup(inst.path());
    ServerProcess server(inst.path(), {}, {"OMBRIX_EXECUTOR=container"});
    ASSERT_NE(server.port(), 0) << server.startup();
    while (docker.count("rm") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // The sweep may still be at work when the port is already open, hence the wait for the removal
    // before the calls are read.
    const auto calls = docker.calls();
    ASSERT_GE(calls.size(), 2u);
    const std::string id = test_support::read_file(inst.path() / ".ombrix-app" / "instance-id");
    // Both labels must match, so containers of other instances or projects are left alone. The
    // line break at the end of the saved id is cut off, as the label does not have it.
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{"ps", "-aq", "--filter", "label=ombrix.instance=" + id.substr(0, id.find('\n')),
                                        "--filter", "label=ombrix.project=" + inst.path().string()}));
    // All the ids go into one removal, in the order docker listed them.
    EXPECT_EQ(calls[1], (std::vector<std::string>{"rm", "-f", std::string(12, 'a'), std::string(12, 'b')}));
  }
  test_support::FakeDocker docker;
  Instance inst;
  test_support::past_setup(inst.path());
  ServerProcess server(inst.path(), {});
  ASSERT_NE(server.port(), 0) << server.startup();
  // An answered request shows that the server is up and serving before the empty call list is
  // taken as proof.
  EXPECT_EQ(curl({server.url("/api/health")}).status, 200);
  EXPECT_TRUE(docker.calls().empty());  // not in container mode: no docker call at all
}

}  // namespace
