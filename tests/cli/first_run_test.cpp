// The first start of a fresh instance as a browser takes it, through the real curl: the
// wizard with its token, the submission (one local project, one cloned from a local bare
// repository), then the launcher's sign-in, a project card going online and a dashboard
// answering with the same cookie.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "common/json.h"
#include "net/http_test_support.h"
#include "support/free_port.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ServerProcess;

struct CurlReply {
  int status = 0;
  std::string body;
};

// Runs curl with the arguments (each single-quoted; the test's own texts hold no quote) and
// answers the status and body.
CurlReply curl(const std::string& args) {
  const std::string line = "curl -s -w '\\n%{http_code}' " + args + " 2>/dev/null";
  FILE* pipe = ::popen(line.c_str(), "r");
  std::string out;
  char buf[4096];
  while (pipe != nullptr) {
    const std::size_t n = std::fread(buf, 1, sizeof buf, pipe);
    if (n == 0) break;
    out.append(buf, n);
  }
  if (pipe != nullptr) ::pclose(pipe);
  CurlReply reply;
  const auto nl = out.rfind('\n');
  if (nl == std::string::npos) return reply;
  reply.body = out.substr(0, nl);
  reply.status = std::atoi(out.c_str() + nl + 1);
  return reply;
}

std::string q(const std::string& s) { return "'" + s + "'"; }

std::string setup_token(const std::string& startup) {
  const std::string marker = "Setup token: ";
  const auto at = startup.find(marker);
  if (at == std::string::npos) return {};
  const auto end = startup.find_first_of("\r\n", at);
  return startup.substr(at + marker.size(), end - at - marker.size());
}

TEST(FirstRun, WizardThenLauncherThenDashboardsWithOneCookie) {
  test_support::TempDir root;
  test_support::TempDir work;
  const fs::path local = work.path() / "local";
  test_support::write_file(local / "package.json", "{\"name\":\"local\"}\n");
  test_support::GitRemote remote;
  remote.commit("package.json", "{\"name\":\"cloned\"}\n", "tests");

  const auto main_port = test_support::free_port();
  auto p1 = test_support::free_port();
  auto p2 = test_support::free_port();
  while (p2 == p1 || p2 == main_port) p2 = test_support::free_port();
  ServerProcess server(root.path(), {}, {"OMBRIX_GIT_ALLOW_PROTOCOL=file:https"},
                       {"--serve", "--port", std::to_string(main_port)});
  ASSERT_TRUE(server.wait_for("Setup token: ")) << server.startup();
  ASSERT_TRUE(server.wait_for("\n")) << server.startup();
  const std::string base = "http://127.0.0.1:" + std::to_string(main_port);
  const std::string token = setup_token(server.startup());
  ASSERT_FALSE(token.empty()) << server.startup();

  // The page first asks the server what it is.
  auto mode = curl(q(base + "/api/mode"));
  ASSERT_EQ(mode.status, 200);
  EXPECT_EQ(common::Json::parse(mode.body)["mode"], "setup");

  // The path check needs the token.
  const std::string check = base + "/api/setup/validate-path?path=" + local.string();
  EXPECT_EQ(curl(q(check)).status, 403);
  auto checked = curl("-H " + q("X-Setup-Token: " + token) + " " + q(check));
  ASSERT_EQ(checked.status, 200) << checked.body;
  EXPECT_EQ(common::Json::parse(checked.body)["detected"], "node");

  const std::string body = R"({"admin":{"username":"root","password":"pw1"},"storage":"files","projects":[)"
                           R"({"name":"local","path":")" +
                           local.string() + R"(","port":)" + std::to_string(p1) + R"(},{"name":"cloned","git_url":")" +
                           remote.url() + R"(","port":")" + std::to_string(p2) + R"("}]})";
  const std::string post = "-X POST -H 'Content-Type: application/json' --data-binary " + q(body) + " ";
  EXPECT_EQ(curl(post + q(base + "/api/setup")).status, 403);
  auto done = curl(post + "-H " + q("X-Setup-Token: " + token) + " " + q(base + "/api/setup"));
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(common::Json::parse(done.body)["projects"].size(), 2u);
  EXPECT_TRUE(fs::exists(root.path() / "checkouts" / "cloned" / "package.json"));

  // The same process goes on: two dashboards and the launcher on the main port.
  ASSERT_TRUE(server.wait_for("Launcher:  http://localhost:" + std::to_string(main_port))) << server.startup();

  const std::string jar = (work.path() / "cookies.txt").string();
  auto login = curl("-c " + q(jar) + " -H 'Content-Type: application/json' --data-binary " +
                    q(R"({"username":"root","password":"pw1"})") + " " + q(base + "/api/auth/login"));
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(common::Json::parse(login.body)["success"], true) << login.body;

  bool both_online = false;
  for (int i = 0; i < 100 && !both_online; ++i) {
    auto cards = curl("-b " + q(jar) + " " + q(base + "/api/launcher/projects"));
    ASSERT_EQ(cards.status, 200) << cards.body;
    const auto list = common::Json::parse(cards.body);
    both_online = list.size() == 2 && list[0]["online"] == true && list[1]["online"] == true;
    if (!both_online) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_TRUE(both_online);

  // The cookie of the launcher signs the browser in on a dashboard of the same host.
  for (const auto port : {p1, p2}) {
    auto me = curl("-b " + q(jar) + " " + q("http://127.0.0.1:" + std::to_string(port) + "/api/auth/me"));
    ASSERT_EQ(me.status, 200) << me.body;
    EXPECT_EQ(common::Json::parse(me.body)["username"], "root");
  }
  // A second submission is refused: the wizard has gone.
  auto again = curl(post + "-H " + q("X-Setup-Token: " + token) + " " + q(base + "/api/setup"));
  EXPECT_NE(again.status, 200);
}

}  // namespace
