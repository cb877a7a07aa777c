// A launcher over a temporary state root, for calling its handlers directly: accounts
// saved in the root's settings, session cookies signed with the test keys its state holds,
// a runtime of its own, and requests built the way the server hands them to a handler.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dashboard_table.h"
#include "common/json.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "dashboard/session.h"
#include "launcher/launcher_state.h"
#include "launcher/launcher_table.h"
#include "net/runtime.h"
#include "support/accounts.h"
#include "support/free_port.h"
#include "support/process_settings.h"
#include "support/route_row.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace test_support {

class LauncherFixture : public ::testing::Test {
 protected:
  LauncherFixture() {
    settings_.users = {account("sam", "superAdmin"), account("ada", "admin", std::vector<std::string>{"one"}),
                       account("vic", "viewer", std::vector<std::string>{})};
  }

  // Saves the accounts with these projects (and the state the test set in settings_).
  void save_projects(std::vector<config::ProjectEntry> projects) {
    settings_.projects = std::move(projects);
    ASSERT_TRUE(config::settings().save_runner_config(root(), settings_).ok());
  }
  config::RunnerConfig stored() const { return config::settings().load_runner_config(root()); }

  const std::filesystem::path& root() const { return dir_.path(); }
  launcher::StatePtr state() const {
    return std::make_shared<const launcher::LauncherState>(launcher::LauncherState{
        root(), launcher_port_, std::make_shared<secrets::VaultReads>(), test_support::shared_test_keys(),
        test_support::process_settings(), &app::run_dashboard});
  }

  // A request as the router hands it over: a JSON body when given, the caller's session
  // cookie when a user name is given.
  net::Request request(const std::string& who, std::optional<std::string> body = std::nullopt,
                       std::string content_type = "application/json") const {
    net::Request r;
    r.method = body ? "POST" : "GET";
    if (!who.empty()) {
      for (const auto& u : settings_.users) {
        if (u.username == who)
          r.headers.add("Cookie", "token=" + *dashboard::create_session_jwt(test_support::test_keys(),
                                                                            config::settings(), root(), u));
      }
    }
    if (body) {
      r.headers.add("Content-Type", content_type);
      r.body = *body;
    }
    return r;
  }

  template <class Fn>
  net::Response call(Fn* handler, const std::string& who, std::optional<std::string> body = std::nullopt,
                     net::PathParams params = {}) {
    return run_to_end(runtime_,
                      test_support::through_row(launcher::launcher_table(), launcher::launcher_gate(), state(), handler,
                                                request(who, std::move(body)), std::move(params)));
  }
  static common::Json json(const net::Response& r) { return common::Json::parse(r.body); }

  TempDir dir_;
  net::Runtime runtime_;  // after dir_: its tasks end before the folder goes
  std::uint16_t launcher_port_ = free_port();
  config::RunnerConfig settings_;
};

}  // namespace test_support
