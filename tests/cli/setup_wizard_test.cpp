// The first-run setup server with a small wizard of the test's own: loopback only, the
// one-time token in the banner, and the return once setup has succeeded.
#include "cli/setup_wizard.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <future>
#include <regex>

#include "http/peers.h"
#include "net/http_test_support.h"
#include "net/runtime.h"
#include "support/fake_program.h"
#include "support/free_port.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace {

using test_support::curl;
using test_support::free_port;

// The local addresses (hex, as /proc/net/tcp writes them) listening on the port.
std::vector<std::string> listeners_on(std::uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  std::vector<std::string> out;
  char wanted[8];
  std::snprintf(wanted, sizeof wanted, "%04X", port);
  for (std::string line; std::getline(tcp, line);) {
    std::smatch m;
    static const std::regex row(R"(^\s*\d+: ([0-9A-F]{8}):([0-9A-F]{4}) [0-9A-F:]+ 0A )");
    if (std::regex_search(line, m, row) && m[2] == wanted) out.push_back(m[1]);
  }
  return out;
}

TEST(SetupWizard, ListensOnLoopbackWithAOneTimeTokenUntilSetupSucceeds) {
  test_support::NoProxy no_proxy;
  test_support::ScopedEnv host(std::string(cli::kHostEnv).c_str(), std::nullopt);
  net::Runtime runtime;
  test_support::TempDir root;
  const std::uint16_t port = free_port();
  // The token reaches the test thread through a future: the wizard is built on an I/O thread.
  std::promise<std::string> token_given;
  auto token_future = token_given.get_future();
  cli::RoutesFactory wizard = [&](const std::filesystem::path& state_root, std::string token,
                                  std::function<void()> stop) -> common::Result<net::Handler> {
    EXPECT_EQ(state_root, root.path());
    token_given.set_value(token);
    return net::Handler([token, stop](net::Request req) -> net::Async<net::Response> {
      net::Response r;
      if (req.headers.get("x-setup-token") != std::optional<std::string_view>(token)) {
        r.status = 403;
        co_return r;
      }
      stop();
      co_return r;
    });
  };

  testing::internal::CaptureStdout();
  std::promise<common::Status> ended;
  auto done = ended.get_future();
  auto task = [](net::Async<common::Status> t, std::promise<common::Status>* out) -> net::Async<void> {
    out->set_value(co_await std::move(t));
  };
  runtime.spawn(task(cli::run_setup_server(runtime, root.path(), port, wizard), &ended), "setup");

  const std::string token_seen = token_future.get();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/setup";
  test_support::HttpAnswer wrong;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    wrong = curl({"-X", "POST", "-H", "X-Setup-Token: guess", url});
  } while (wrong.status == 0 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(listeners_on(port), std::vector<std::string>{"0100007F"});  // 127.0.0.1 only
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  EXPECT_EQ(curl({"-X", "POST", "-H", "X-Setup-Token: " + token_seen, url}).status, 200);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(done.get().ok());
  const std::string banner = testing::internal::GetCapturedStdout();
  EXPECT_EQ(token_seen.size(), 32u);
  std::string rule;
  for (int i = 0; i < 48; ++i) rule += "\u2501";
  EXPECT_EQ(banner, "\n" + rule + "\n  OMBRIX - FIRST-TIME SETUP\n" + rule + "\n  Open http://127.0.0.1:" +
                        std::to_string(port) + "/setup in your browser.\n\n  Setup token: " + token_seen + "\n\n");
  EXPECT_TRUE(listeners_on(port).empty());  // closed before serving binds its own
}

TEST(SetupWizard, AWizardThatCannotBeBuiltBindsNothing) {
  net::Runtime runtime;
  const std::uint16_t port = free_port();
  cli::RoutesFactory missing = [](const std::filesystem::path&, std::string,
                                  std::function<void()>) -> common::Result<net::Handler> {
    return common::Error("not available in this build");
  };
  auto st = test_support::run_to_end(runtime, cli::run_setup_server(runtime, "/", port, missing));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().to_string(), "not available in this build");
  EXPECT_TRUE(listeners_on(port).empty());
}

}  // namespace
