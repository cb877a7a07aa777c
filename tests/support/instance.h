// An instance folder with a keystore the test knows, so that it can sign session tokens
// for a server started there: a temporary folder of its own, or a given project folder
// (the dashboard serves the folder it is started in).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "config/runner_config_file.h"
#include "config/settings.h"
#include "secrets/keystore.h"
#include "secrets/secret_crypto.h"
#include "support/temp_dir.h"
#include "tokens/session_token.h"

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
    encryption_key_ = keys->encryption_key;
  }
  const std::filesystem::path& path() const { return dir_path_ ? *dir_path_ : dir_.path(); }
  // The run history of a server started with serve_args(). Start-up moves a "run-history"
  // folder of the state root into the instance folder, so tests keep theirs elsewhere.
  std::filesystem::path report_dir() const { return path() / "reports"; }
  // One dashboard for the folder, over report_dir().
  std::vector<std::string> serve_args() const {
    return {"--project-dir", path().string(), "--report-dir", report_dir().string()};
  }

  // Throws when the settings cannot be written (a test then fails).
  void save(const config::RunnerConfig& cfg) {
    if (!config::settings().save_runner_config(path(), cfg).ok())
      throw std::runtime_error("cannot write the instance settings");
  }
  config::RunnerConfig load() const { return config::settings().load_runner_config(path()); }

  std::string token(const std::string& user, std::string_view secret = {}, long long age_secs = 0) const {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr) - age_secs);
    tokens::Claims claims;
    claims.sub = user;
    claims.iat = now;
    claims.exp = now + 3600;
    return *tokens::sign_token(claims, secret.empty() ? secret_ : secret);
  }
  std::string cookie(const std::string& user) const { return "Cookie: token=" + token(user); }
  // The key a server of this instance encrypts stored secrets with.
  const std::array<std::uint8_t, 32>& encryption_key() const { return encryption_key_; }
  // A secret the server of this instance stored, in clear text.
  std::string decrypt(std::string_view stored) const { return secrets::decrypt_secret_with(encryption_key_, stored); }

 private:
  TempDir dir_;
  std::optional<std::filesystem::path> dir_path_;  // the served folder when not dir_
  std::string secret_;
  std::array<std::uint8_t, 32> encryption_key_{};
};

}  // namespace test_support
