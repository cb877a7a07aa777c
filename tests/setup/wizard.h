// The setup wizard's whole application over an instance folder of the test's own, called
// in process with built requests: the router, its layers and the real handlers.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "net/runtime.h"
#include "setup/server.h"
#include "support/process_settings.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace test_support {

inline constexpr const char* kSetupToken = "0123456789abcdef0123456789abcdef";

class Wizard {
 public:
  Wizard()
      : handler_(
            setup::router(root_.path(), shared_test_keys(), process_settings(), kSetupToken, [this] { ++stops_; })) {}

  const std::filesystem::path& root() const { return root_.path(); }
  int stops() const { return stops_.load(); }
  net::Runtime& runtime() { return runtime_; }

  // `token` none: no token header. A body is sent as JSON.
  net::Response call(const std::string& method, const std::string& target,
                     std::optional<std::string> body = std::nullopt, std::optional<std::string> token = kSetupToken) {
    net::Request r;
    r.method = method;
    r.target = target;
    const auto q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.query = target.substr(q + 1);
    r.headers.add("Host", "localhost");
    if (token) r.headers.add("X-Setup-Token", *token);
    if (body) {
      r.headers.add("Content-Type", "application/json");
      r.body = *body;
    }
    return run_to_end(runtime_, handler_(std::move(r)));
  }
  net::Response post(const std::string& body) { return call("POST", "/api/setup", body); }

 private:
  net::Runtime runtime_;
  TempDir root_;
  std::atomic<int> stops_{0};
  net::Handler handler_;
};

}  // namespace test_support
