// Maintenance routes on a real dashboard: the installers with fake installers first on
// PATH (start, the refusal while one runs, the log as it grows, the end states), the
// dependency status, and the restart of the server process in place.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "admin/admin_server.h"
#include "common/json_read.h"
#include "support/fake_program.h"
#include "support/free_port.h"
#include "support/sanitizer.h"

namespace {

using common::Json;
using test_support::account;
using test_support::AdminServer;
using test_support::done;
using test_support::FakeProgram;
using test_support::refused;

std::vector<config::User> accounts() {
  return {account("eli", "executor", std::vector<std::string>{"shop"}),
          account("ada", "admin", std::vector<std::string>{"shop"}), account("sam", "superAdmin")};
}

// An upper limit only, stretched for slow builds; waiting ends as soon as the condition holds.
const auto kPatience = std::chrono::seconds(10 * test_support::kSlowdown);

// Polls the installation status until `ready` holds for it; the last status seen.
Json status_when(const AdminServer& server, const std::function<bool(const Json&)>& ready) {
  // Asks as "ada", so the server needs that account. An answer that is not JSON is skipped and
  // asked for again. Running out of time records a failure but still returns the last status,
  // which is null if none was read, and the calling test goes on.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  Json seen;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto r = server.call("GET", "/api/admin/install/status", "ada");
    auto v = common::parse(r.body);
    if (v.ok()) {
      seen = *v;
      if (ready(seen)) return seen;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << "the status never got there; last seen " << seen;
  return seen;
}

TEST(MaintenanceRoutes, OneInstallationAtATimeWithItsGrowingLogAndEndState) {
  // The browser installer reports a line, then waits for the test's go.
  FakeProgram npx(
      "npx", "echo 'downloading chromium'\nwhile [ ! -f \"$d/go\" ]; do sleep 0.02; done\necho 'chromium ready'\n");
  // Both fake programs are set up before the server, which takes its PATH from this process when
  // it starts.
  FakeProgram npm("npm");
  npm.answer("", 1, "npm ERR! missing lockfile entry\n");
  AdminServer server(accounts());
  ASSERT_NE(server.port(), 0) << server.startup();
  EXPECT_EQ(server.call("GET", "/api/admin/install/status", "ada").body, R"({"status":"idle","log":""})");

  EXPECT_EQ(server.call("POST", "/api/admin/reinstall-browsers", "ada").body, done("Browser installation started."));
  // The script now waits for the file "go", so neither log nor status can change until the test
  // creates it. That makes the exact comparison below and the refusals after it independent of
  // timing.
  status_when(server, [](const Json& s) { return s["log"] == "downloading chromium\n"; });
  EXPECT_EQ(server.call("GET", "/api/admin/install/status", "ada").body,
            R"({"status":"running","log":"downloading chromium\n","kind":"browsers"})");
  // The two kinds of installation exclude each other, and the next call shows that the refusal
  // applies to another user as well.
  EXPECT_EQ(server.call("POST", "/api/admin/install-dependencies", "ada").body,
            refused("An installation is already in progress."));
  EXPECT_EQ(server.call("POST", "/api/admin/reinstall-browsers", "sam").body,
            refused("An installation is already in progress."));
  // The refused start of the same kind did not run the program a second time.
  EXPECT_EQ(npx.runs(), 1u);

  // Lets the script leave its loop, print the last line and end.
  test_support::write_file(npx.dir() / "go", "");
  status_when(server, [](const Json& s) { return s["status"] != "running"; });
  EXPECT_EQ(server.call("GET", "/api/admin/install/status", "ada").body,
            R"({"status":"finished","log":"downloading chromium\nchromium ready\n","kind":"browsers"})");

  // A failing installer: the next start empties the log and sets the new kind.
  EXPECT_EQ(server.call("POST", "/api/admin/install-dependencies", "ada").body,
            done("Dependency installation started (npm ci)."));
  // Waits for the end before reading, as the log and message of a running installation are not
  // final.
  const Json failed = status_when(server, [](const Json& s) { return s["status"] != "running"; });
  EXPECT_EQ(failed["status"], "error");
  EXPECT_EQ(failed["kind"], "dependencies");
  // The project has no lock file, so npm is run with "install" although the answer to the start
  // names npm ci. The log says so first, followed by npm's own output.
  EXPECT_TRUE(failed["log"].get<std::string>().starts_with("No package-lock.json - falling back to npm install"))
      << failed;
  EXPECT_NE(failed["log"].get<std::string>().find("npm ERR! missing lockfile entry\n"), std::string::npos) << failed;
  EXPECT_NE(failed["message"].get<std::string>().find("exited 1"), std::string::npos) << failed;
  EXPECT_EQ(npm.argv(), std::vector<std::string>{"install"});

  // Executors may see the dependency status, nothing else here.
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"POST", "/api/admin/restart"},
                                                        {"POST", "/api/admin/reinstall-browsers"},
                                                        {"POST", "/api/admin/install-dependencies"},
                                                        {"GET", "/api/admin/install/status"}}) {
    const auto r = server.call(method, path, "eli");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, R"({"error":"Forbidden"})") << path;
  }
  // Still the one run from the beginning: the executor's refused call started nothing.
  EXPECT_EQ(npx.runs(), 1u);
}

// The status is worked out afresh for each call: the same server first misses package.json and
// then sees the files added while it runs. An empty package.json object and the package's folder
// are enough to count as installed.
TEST(MaintenanceRoutes, DependencyStatusFollowsTheProjectTooling) {
  AdminServer server(accounts());
  const auto project = server.instance().path();
  auto r = server.call("GET", "/api/dependencies", "eli");
  EXPECT_EQ(r.body, R"({"install_label":"npm ci","installed":false,"message":"No package.json in ')" +
                        project.string() + R"('. Create one with @playwright/test as a dependency."})");
  test_support::write_file(project / "package.json", "{}");
  std::filesystem::create_directories(project / "node_modules" / "@playwright" / "test");
  r = server.call("GET", "/api/dependencies", "eli");
  EXPECT_EQ(r.body, R"({"install_label":"npm ci","installed":true,"message":null})");
}

using test_support::free_port;

// The sockets and pipes a process holds above its standard streams ("socket:[123]").
std::set<std::string> sockets_and_pipes(pid_t pid) {
  // The number in the link target identifies the socket or pipe itself. Descriptor numbers are
  // reused, so comparing those would not show whether something old is still open. If the process
  // is gone, the set is empty.
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    // The standard streams are meant to stay open across the restart and would look like something
    // left behind.
    if (std::stoi(e.path().filename().string()) <= 2) continue;
    const auto target = std::filesystem::read_symlink(e.path(), ec).string();
    if (target.starts_with("socket:") || target.starts_with("pipe:")) out.insert(target);
  }
  return out;
}

TEST(MaintenanceRoutes, RestartServesAgainFromTheSameProcessAndPort) {
  // The port is fixed because the restart repeats the command line. With 0 the system could choose
  // another port and the calls below would not reach the server.
  const std::uint16_t port = free_port();
  ASSERT_NE(port, 0);
  AdminServer server(accounts(), {}, port);
  ASSERT_EQ(server.port(), port) << server.startup();
  const pid_t pid = server.pid();
  const std::string command_line = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
  EXPECT_EQ(server.call("POST", "/api/admin/restart", "ada").body, R"({"error":"Forbidden"})");
  // Taken before the restart is requested. It must not be empty, or "none of them is left" would
  // hold at once for the old server.
  const auto before = sockets_and_pipes(pid);
  ASSERT_FALSE(before.empty());

  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(server.call("POST", "/api/admin/restart", "sam").body, done("Restarting in 1 second..."));
  // Answers again once the new image has bound the port; its start-up reads nothing the
  // old one left behind.
  bool restarted = false;
  // The time runs from before the request, so it includes the second the server announces as its
  // delay.
  while (!restarted && std::chrono::steady_clock::now() - started < std::chrono::seconds(5 * test_support::kSlowdown)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const auto fresh = sockets_and_pipes(pid);
    // The health route alone proves nothing, because the old server keeps answering during the
    // delay. Only when none of its sockets and pipes is open any more does an answer come from the
    // new one.
    const bool none_left =
        std::none_of(before.begin(), before.end(), [&](const std::string& fd) { return fresh.count(fd) > 0; });
    restarted = none_left && server.call("GET", "/api/health", std::nullopt).status == 200;
  }
  ASSERT_TRUE(restarted);
  int ws = 0;
  // With WNOHANG, waitpid returns 0 for a child that is still running and its pid once it has
  // ended. Together with the unchanged command line this shows a restart in place, not a new
  // process.
  EXPECT_EQ(::waitpid(pid, &ws, WNOHANG), 0) << "the server process ended";
  EXPECT_EQ(test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline"), command_line);
  for (const auto& fd : sockets_and_pipes(pid)) EXPECT_EQ(before.count(fd), 0u) << fd;
  // Sam's session is still accepted after the restart, and the installation status starts again at
  // idle.
  EXPECT_EQ(server.call("GET", "/api/admin/install/status", "sam").body, R"({"status":"idle","log":""})");
}

}  // namespace
