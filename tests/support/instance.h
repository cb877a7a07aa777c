// An instance folder with a keystore the test knows, so that it can sign session tokens
// for a server started there: a temporary folder of its own, or a given project folder
// (the dashboard serves the folder it is started in).
#pragma once

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "auth/session_token.h"
#include "config/runner_config_file.h"
#include "secrets/keystore.h"
#include "support/temp_dir.h"

namespace test_support {

class Instance {
 public:
  Instance() : Instance(std::nullopt) {}
  explicit Instance(std::optional<std::filesystem::path> dir) {
    if (dir) dir_path_ = *dir;
    namespace fs = std::filesystem;
    const auto keystore = secrets::generate();
    fs::create_directories(path() / ".ombrix");
    const auto file = path() / secrets::kKeystoreFile;
    std::ofstream(file) << secrets::to_json(keystore);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const auto keys = secrets::parse(secrets::to_json(keystore));
    secret_.assign(keys->jwt_secret.begin(), keys->jwt_secret.end());
  }
  const std::filesystem::path& path() const { return dir_path_ ? *dir_path_ : dir_.path(); }
  std::filesystem::path report_dir() const { return path() / "run-history"; }

  // Throws when the settings cannot be written (a test then fails).
  void save(const auth::RunnerConfig& cfg) {
    if (!auth::save_runner_config(path(), cfg).ok()) throw std::runtime_error("cannot write the instance settings");
  }

  std::string token(const std::string& user, std::string_view secret = {}, long long age_secs = 0) const {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr) - age_secs);
    auth::Claims claims;
    claims.sub = user;
    claims.iat = now;
    claims.exp = now + 3600;
    return *auth::sign_token(claims, secret.empty() ? secret_ : secret);
  }
  std::string cookie(const std::string& user) const { return "Cookie: token=" + token(user); }

 private:
  TempDir dir_;
  std::optional<std::filesystem::path> dir_path_;  // the served folder when not dir_
  std::string secret_;
};

}  // namespace test_support
