// The built server over an instance of its own with the given accounts, and requests to
// it signed in as one of them (or as nobody).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/user.h"
#include "net/http_test_support.h"
#include "support/instance.h"

namespace test_support {

class SignedInServer {
 public:
  explicit SignedInServer(std::vector<config::User> users) {
    config::RunnerConfig cfg;
    cfg.users = std::move(users);
    inst_.save(cfg);
    server_ = std::make_unique<ServerProcess>(inst_.path(), std::vector<std::string>{});
  }

  bool started() const { return server_->port() != 0; }
  const std::string& startup() const { return server_->startup(); }
  Instance& instance() { return inst_; }

  // `who` empty: no session cookie. A body is sent as JSON.
  HttpAnswer call(const std::string& who, const std::string& method, const std::string& path,
                  std::optional<std::string> body = std::nullopt) const {
    std::vector<std::string> args = {"-X", method};
    if (!who.empty()) args.insert(args.end(), {"-H", inst_.cookie(who)});
    if (body) args.insert(args.end(), {"-H", "Content-Type: application/json", "-d", *body});
    args.push_back(server_->url(path));
    return curl(args);
  }

 private:
  Instance inst_;
  std::unique_ptr<ServerProcess> server_;
};

// One request and its expected answer (an empty `answer` checks the status only).
struct RouteCase {
  std::string who, method, path;
  std::optional<std::string> body;
  int status;
  std::string answer;
};

inline void expect_answers(const SignedInServer& server, const std::vector<RouteCase>& cases) {
  for (const auto& c : cases) {
    const auto a = server.call(c.who, c.method, c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.who << " " << c.method << " " << c.path << " " << a.body;
    if (!c.answer.empty()) {
      EXPECT_EQ(a.body, c.answer) << c.who << " " << c.method << " " << c.path;
    }
  }
}

}  // namespace test_support
