// The launcher of the built program in multi-project mode: its address line on the main
// port beside the dashboards, and a password sign-in over HTTP whose cookie names the
// caller on the launcher; a main port that cannot be bound leaves the dashboards running.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "common/password.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "net/http_test_support.h"
#include "support/free_port.h"
#include "support/temp_dir.h"

namespace {

using test_support::curl;
using test_support::free_port;
using test_support::ServerProcess;
using test_support::TempDir;

// Checks the program from outside. The last two requests ask the same route and differ only in the
// Cookie header, so 200 and then 401 show that the cookie alone names the caller.
TEST(LauncherProcess, ServesTheMainPortAndSignsUsersIn) {
  TempDir root, a, b;
  const std::uint16_t main_port = free_port(), pa = free_port(), pb = free_port();
  config::RunnerConfig cfg;
  config::User sam;
  sam.username = "sam";
  sam.role = "admin";  // promoted to superAdmin at the launcher's start: no superAdmin exists
  sam.password = common::hash_password("sam-pw");
  cfg.users = {sam};
  cfg.projects = {{.name = "alpha", .path = a.path().string(), .port = pa},
                  {.name = "beta", .path = b.path().string(), .port = pb}};
  // Must come before ServerProcess is created: the child is given the root path, not cfg, so
  // accounts and projects reach it through the saved settings.
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());

  ServerProcess server(root.path(), {}, {}, {"--serve", "--port", std::to_string(main_port)});
  // The line break at both ends makes wait_for match a whole line. With port 3000, a line ending
  // in 30001 or carrying more text would not count.
  const std::string line = "\n  Launcher:  http://localhost:" + std::to_string(main_port) + "\n";
  ASSERT_TRUE(server.wait_for(line)) << server.startup();
  EXPECT_EQ(server.startup().find("Launcher:  failed"), std::string::npos) << server.startup();

  const std::string base = "http://127.0.0.1:" + std::to_string(main_port);
  const auto mode = curl({base + "/api/mode"});
  EXPECT_EQ(mode.status, 200);
  EXPECT_NE(mode.body.find(R"("mode":"launcher")"), std::string::npos) << mode.body;

  const auto login = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                           R"({"username":"sam","password":"sam-pw"})", base + "/api/auth/login"});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string cookie = login.headers.at("set-cookie");
  ASSERT_TRUE(cookie.starts_with("token=")) << cookie;
  // The prefix token= has 6 characters, so the value starts at index 6. For "token=abc; HttpOnly"
  // the semicolon is at 9 and 9 - 6 = 3 characters are taken.
  const std::string token = cookie.substr(6, cookie.find(';') - 6);
  const auto me = curl({"-H", "Cookie: token=" + token, base + "/api/auth/me"});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body, R"({"username":"sam","role":"superAdmin","approver":false,"auth_source":"local"})");
  EXPECT_EQ(curl({base + "/api/auth/me"}).status, 401);
}

TEST(LauncherProcess, AMainPortThatCannotBeBoundIsReportedAndTheDashboardsServe) {
  TempDir root, a;
  const std::uint16_t main_port = free_port(), pa = free_port();
  // Takes the main port before the program starts and keeps it until the end of the test. Closed
  // any earlier, the launcher could bind the port and the failure line would not appear.
  const int held = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(held, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(main_port);
  // The wildcard address covers every IPv4 interface, so the port clashes whichever IPv4 address
  // the launcher binds.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(held, 1), 0);
  config::RunnerConfig cfg;
  cfg.projects = {{.name = "alpha", .path = a.path().string(), .port = pa}};
  // An account, so that start-up serves rather than opening the setup wizard.
  cfg.users = {{.username = "sam", .password = "unused", .role = "superAdmin"}};
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());

  ServerProcess server(root.path(), {}, {}, {"--serve", "--port", std::to_string(main_port)});
  // The text stops after the dash, so the test does not depend on how the reason for the failure
  // is worded.
  EXPECT_TRUE(server.wait_for("    Launcher:  failed to start on " + std::to_string(main_port) + " - "))
      << server.startup();
  // A failed launcher must not print its address line as well.
  EXPECT_EQ(server.startup().find("  Launcher:  http"), std::string::npos) << server.startup();
  ASSERT_TRUE(server.wait_for("  Dashboard running at http://localhost:" + std::to_string(pa) + "\n"))
      << server.startup();
  EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(pa) + "/api/health"}).status, 200);
  ::close(held);
}

}  // namespace
