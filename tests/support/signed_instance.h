// An instance folder with a keystore the test knows, so that it can sign session tokens
// for the accounts it saves in the instance settings.
#pragma once

#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "config/runner_config_file.h"
#include "config/settings.h"
#include "secrets/keystore.h"
#include "support/temp_dir.h"
#include "tokens/session_token.h"

namespace test_support {

// Writes a newly generated keystore into a temporary folder and keeps its JWT secret in memory.
// Tokens are signed with that secret, so they fit a reader of the same keystore. Settings saved
// here go to the same folder, which is removed with the object.
class Instance {
 public:
  Instance() {
    namespace fs = std::filesystem;
    const auto keystore = secrets::generate();
    fs::create_directories(dir_.path() / ".ombrix");
    const auto file = dir_.path() / secrets::kKeystoreFile;
    // The unnamed stream closes at the end of this statement, so the text is flushed before
    // anything reads the file.
    std::ofstream(file) << secrets::to_json(keystore);
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
    const auto keys = secrets::parse(secrets::to_json(keystore));
    secret_.assign(keys->jwt_secret.begin(), keys->jwt_secret.end());
  }
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path report_dir() const { return dir_.path() / "run-history"; }

  // A failed assertion only returns from save(); the calling test carries on.
  void save(const config::RunnerConfig& cfg) { ASSERT_TRUE(config::settings().save_runner_config(path(), cfg).ok()); }

  // The age shifts both times: 7200 gives a token that expired 3600 seconds ago.
  std::string token(const std::string& user, std::string_view secret = {}, long long age_secs = 0) const {
    const auto now = static_cast<std::uint64_t>(std::time(nullptr) - age_secs);
    return *tokens::sign_token({user, now, now + 3600}, secret.empty() ? secret_ : secret);
  }
  std::string cookie(const std::string& user) const { return "Cookie: token=" + token(user); }

 private:
  TempDir dir_;
  std::string secret_;
};

}  // namespace test_support
