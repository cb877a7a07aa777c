// A real dashboard serving the instance project "shop" from a fresh instance folder, with
// accounts the test chooses, and calls against it as one of those accounts.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "net/http_test_support.h"
#include "support/accounts.h"
#include "support/instance.h"

namespace test_support {

inline constexpr const char* kProject = "shop";

class AdminServer {
 public:
  // `users` become the instance's accounts; `prepare` runs before the server starts on
  // `port` (0: one of the system's choosing).
  explicit AdminServer(std::vector<config::User> users, const std::function<void(Instance&)>& prepare = {},
                       std::uint16_t port = 0) {
    config::RunnerConfig cfg;
    cfg.projects = {{.name = kProject, .path = inst_.path().string(), .port = 1}};
    cfg.users = std::move(users);
    cfg.storage = config::StorageBackend::kFiles;
    inst_.save(cfg);
    if (prepare) prepare(inst_);
    server_.emplace(inst_.path(), inst_.serve_args(), std::vector<std::string>{},
                    std::vector<std::string>{"--serve", "--port", std::to_string(port)});
  }

  Instance& instance() { return inst_; }
  const Instance& instance() const { return inst_; }
  int port() const { return server_->port(); }
  const std::string& startup() const { return server_->startup(); }
  pid_t pid() const { return server_->pid(); }

  // `method` `path` as `user` (none: without a session), with a JSON body when given.
  HttpAnswer call(const std::string& method, const std::string& path, const std::optional<std::string>& user,
                  const std::optional<std::string>& json = std::nullopt) const {
    std::vector<std::string> args = {"-X", method};
    if (user) args.insert(args.end(), {"-H", inst_.cookie(*user)});
    if (json) args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *json});
    args.push_back(server_->url(path));
    return curl(args);
  }

  // The project's settings document as stored.
  config::Velmora velmora() const { return config::settings().load_velmora_in(inst_.path(), inst_.path()); }
  void save_velmora(const config::Velmora& doc) const {
    ASSERT_TRUE(config::settings().save_velmora_in(inst_.path(), inst_.path(), doc).ok());
  }
  std::vector<config::User> users() const { return config::settings().load_runner_config(inst_.path()).users; }

 private:
  Instance inst_;
  std::optional<ServerProcess> server_;
};

// Stores the secret-source settings of an instance (before its server starts): Vault
// switched on at `url`; `login` sets the credentials, sealed with the instance's key.
inline void store_vault(Instance& inst, const std::string& url,
                        const std::function<void(config::SecretsConfig&, const Instance&)>& login) {
  auto cfg = config::settings().load_runner_config(inst.path());
  config::SecretsConfig s;
  s.vault.enabled = true;
  s.vault.url = url;
  login(s, inst);
  cfg.secrets = s;
  inst.save(cfg);
}

// The {success, message} answers.
inline std::string refused(const std::string& message) { return R"({"success":false,"message":")" + message + "\"}"; }
inline std::string done(const std::string& message) { return R"({"success":true,"message":")" + message + "\"}"; }

// One call of a scripted sequence and its exact answer.
struct Step {
  std::string what;
  std::optional<std::string> caller;
  std::string method;
  std::string path;
  std::optional<std::string> body;
  int status;
  std::string answer;
};

inline void run_steps(const AdminServer& server, const std::vector<Step>& steps) {
  for (const Step& s : steps) {
    const auto r = server.call(s.method, s.path, s.caller, s.body);
    EXPECT_EQ(r.status, s.status) << s.what;
    EXPECT_EQ(r.body, s.answer) << s.what;
  }
}

}  // namespace test_support
