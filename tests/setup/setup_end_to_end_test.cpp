// The built program on a fresh instance: the setup wizard with its console token, a
// submission with a local and a cloned project, and the hand-over to their dashboards in
// the same process.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/json.h"

#include "net/http_test_support.h"
#include "support/free_port.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

using test_support::curl;
using Json = nlohmann::json;

TEST(SetupEndToEnd, TheWizardHandsOverToTheDashboardsOfTheProjectsItSetUp) {
  test_support::GitRemote remote;
  remote.commit("package.json", "{}", "node project");
  test_support::TempDir instance;
  test_support::TempDir local;
  test_support::write_file(local / "package.json", "{}");
  const std::uint16_t main_port = test_support::free_port();
  std::uint16_t first = test_support::free_port(), second = test_support::free_port();
  while (first == main_port) first = test_support::free_port();
  while (second == main_port || second == first) second = test_support::free_port();

  test_support::ServerProcess server(instance.path(), {}, {"OMBRIX_GIT_ALLOW_PROTOCOL=file:https"},
                                     {"--serve", "--port", std::to_string(main_port)});
  ASSERT_EQ(server.port(), main_port) << server.startup();
  ASSERT_TRUE(server.wait_for("  Setup token: ")) << server.startup();
  const auto at = server.startup().find("  Setup token: ") + 15;
  const std::string token = server.startup().substr(at, server.startup().find('\n', at) - at);
  ASSERT_EQ(token.size(), 32u) << server.startup();
  const std::string header = "X-Setup-Token: " + token;

  EXPECT_EQ(curl({server.url("/api/setup/validate-path?path=" + local.path().string())}).status, 403);
  const auto checked = curl({"-H", header, server.url("/api/setup/validate-path?path=" + local.path().string())});
  EXPECT_EQ(checked.status, 200);
  EXPECT_EQ(Json::parse(checked.body)["detected"], "node");

  const std::string body = R"({"admin":{"username":"root","password":"pw"},"projects":[)"
                           R"({"name":"local","path":")" +
                           local.path().string() + R"(","port":)" + std::to_string(first) +
                           R"(},{"name":"cloned","git_url":")" + remote.url() + R"(","port":")" +
                           std::to_string(second) + R"("}]})";
  const auto done =
      curl({"-X", "POST", "-H", header, "-H", "Content-Type: application/json", "-d", body, server.url("/api/setup")});
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(done.body, R"({"success":true,"projects":[{"name":"local","port":)" + std::to_string(first) +
                           R"(},{"name":"cloned","port":)" + std::to_string(second) + "}]}");

  // The wizard drains and start-up goes on in the same process with both dashboards.
  ASSERT_TRUE(server.wait_for("MULTI-INSTANCE MODE")) << server.startup();
  ASSERT_TRUE(server.wait_for("Dashboard running at http://localhost:" + std::to_string(first))) << server.startup();
  ASSERT_TRUE(server.wait_for("Dashboard running at http://localhost:" + std::to_string(second))) << server.startup();
  for (const std::uint16_t port : {first, second}) {
    const auto health = curl({"http://127.0.0.1:" + std::to_string(port) + "/api/health"});
    EXPECT_EQ(health.status, 200) << port;
    EXPECT_EQ(Json::parse(health.body)["ok"], true);
  }
  const auto after = curl({"-H", header, server.url("/api/mode")});
  EXPECT_EQ(after.body.find(R"("mode":"setup")"), std::string::npos) << after.body;
  EXPECT_TRUE(std::filesystem::exists(instance.path() / "checkouts" / "cloned" / "package.json"));
}

}  // namespace
