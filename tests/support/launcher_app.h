// The launcher application over a temporary instance, called in process: requests go
// through the whole app (body limit, routes, fallbacks, answer shape) as the server
// would hand them over, from a client address the test chooses.
#pragma once

#include <crypt.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/dashboard_table.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/user.h"
#include "dashboard/session.h"
#include "launcher/server.h"
#include "net/runtime.h"
#include "support/process_settings.h"
#include "support/run_async.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace test_support {

inline std::string bcrypt_hash(const std::string& password) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), "$2b$04$abcdefghijklmnopqrstuu", data.get());
  return out ? out : "";
}

inline config::User user_with(std::string name, std::string role, std::string stored_password) {
  config::User u;
  u.username = std::move(name);
  u.role = std::move(role);
  u.password = std::move(stored_password);
  return u;
}

class LauncherApp {
 public:
  explicit LauncherApp(const config::RunnerConfig& cfg) {
    if (!config::settings().save_runner_config(root_.path(), cfg).ok())
      throw std::runtime_error("cannot write settings");
    app_ = launcher::router(root_.path(), 4000, std::make_shared<secrets::VaultReads>(), shared_test_keys(),
                            process_settings(), &app::run_dashboard);
  }

  const std::filesystem::path& root() const { return root_.path(); }
  config::RunnerConfig settings() const { return config::settings().load_runner_config(root_.path()); }

  struct Call {
    std::string method = "GET";
    std::string path;
    std::optional<std::string> body;          // sent as JSON unless content_type says otherwise
    std::optional<std::string> content_type;  // none with a body: application/json
    std::vector<std::pair<std::string, std::string>> headers;
    std::string from = "192.0.2.1";
  };

  net::Response call(Call c) {
    net::Request r;
    r.method = c.method;
    r.target = c.path;
    r.path = c.path.substr(0, c.path.find('?'));
    if (c.path.find('?') != std::string::npos) r.query = c.path.substr(c.path.find('?') + 1);
    r.remote_addr = c.from;
    for (auto& [name, value] : c.headers) r.headers.add(name, value);
    if (c.body) {
      r.headers.add("Content-Type", c.content_type.value_or("application/json"));
      r.body = *c.body;
    } else if (c.content_type) {
      r.headers.add("Content-Type", *c.content_type);
    }
    return run_to_end(runtime_, app_(std::move(r)));
  }

  // A "Cookie" header with a fresh session token of the stored account `name`.
  std::pair<std::string, std::string> cookie(const std::string& name) const {
    for (const config::User& u : settings().users) {
      if (u.username == name)
        return {"Cookie", "token=" + *dashboard::create_session_jwt(test_keys(), config::settings(), root_.path(), u)};
    }
    throw std::runtime_error("no such account: " + name);
  }

 private:
  net::Runtime runtime_;
  TempDir root_;
  net::Handler app_;
};

// The value of the "token" cookie an answer sets, or empty.
inline std::string token_cookie(const net::Response& r) {
  for (const auto& [name, value] : r.headers.items()) {
    if (name == "Set-Cookie" && value.starts_with("token=")) return value.substr(6, value.find(';') - 6);
  }
  return {};
}

}  // namespace test_support
