// An instance folder with a keystore the test knows, so that a test can sign session
// tokens for the accounts it stores and call a real server started in the folder.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "auth/session_token.h"
#include "config/runner_config_file.h"
#include "secrets/keystore.h"
#include "support/temp_dir.h"

namespace test_support {

class Instance {
 public:
  Instance() {
    const auto keystore = secrets::generate();
    std::filesystem::create_directories(dir_.path() / ".ombrix");
    const auto file = dir_.path() / secrets::kKeystoreFile;
    std::ofstream(file) << secrets::to_json(keystore);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    const auto keys = secrets::parse(secrets::to_json(keystore));
    secret_.assign(keys->jwt_secret.begin(), keys->jwt_secret.end());
    encryption_key_ = keys->encryption_key;
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path report_dir() const { return dir_.path() / "run-history"; }

  void save(const auth::RunnerConfig& cfg) { ASSERT_TRUE(auth::save_runner_config(path(), cfg).ok()); }

  std::string token(const std::string& user, std::string_view secret = {}, long long age_secs = 0) const {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr) - age_secs);
    return *auth::sign_token({user, now, now + 3600}, secret.empty() ? secret_ : secret);
  }
  std::string cookie(const std::string& user) const { return "Cookie: token=" + token(user); }
  // The key a server of this instance encrypts stored secrets with.
  const std::array<std::uint8_t, 32>& encryption_key() const { return encryption_key_; }

 private:
  TempDir dir_;
  std::string secret_;
  std::array<std::uint8_t, 32> encryption_key_{};
};

}  // namespace test_support
