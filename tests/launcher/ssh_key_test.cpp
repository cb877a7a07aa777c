// The instance SSH key routes through the launcher's application: its state, generating and
// replacing, importing with the key's real type, refusals that leave the stored key alone,
// and the superAdmin gate.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "common/json.h"
#include "config/settings.h"
#include "secrets/secret_crypto.h"
#include "support/launcher_app.h"
#include "support/temp_dir.h"
#include "support/test_keys.h"

namespace {

using test_support::LauncherApp;
using test_support::user_with;
using Call = LauncherApp::Call;

constexpr const char* kPath = "/api/launcher/ssh-key";

// A private key made by ssh-keygen of the type, protected by `passphrase` when not empty.
std::string make_private_key(const std::string& type, const std::string& passphrase = "") {
  test_support::TempDir dir;
  const std::string file = (dir.path() / "key").string();
  const std::string cmd =
      "ssh-keygen -q -t " + type + " -N '" + passphrase + "' -C test -f '" + file + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ssh-keygen failed: " + cmd);
  std::stringstream text;
  text << std::ifstream(file).rdbuf();
  return text.str();
}

common::Json json_of(const net::Response& r) { return common::Json::parse(r.body); }

std::string body_with_key(const std::string& key) {
  common::Json j;
  j["privateKey"] = key;
  return j.dump();
}

class InstanceSshKey : public ::testing::Test {
 protected:
  static config::RunnerConfig accounts() {
    config::RunnerConfig cfg;
    cfg.users = {user_with("sam", "superAdmin", ""), user_with("ada", "admin", "")};
    return cfg;
  }
  net::Response get(const std::string& who = "sam") { return app.call({.path = kPath, .headers = {app.cookie(who)}}); }
  net::Response post(std::optional<std::string> body, const std::string& who = "sam") {
    return app.call({.method = "POST", .path = kPath, .body = std::move(body), .headers = {app.cookie(who)}});
  }

  LauncherApp app{accounts()};
};

TEST_F(InstanceSshKey, GeneratesReplacesAndNeverShowsThePrivateKey) {
  const auto fresh = get();
  EXPECT_EQ(fresh.status, 200);
  EXPECT_EQ(fresh.body, R"({"configured":false})");

  const auto made = post(std::nullopt);
  ASSERT_EQ(made.status, 200) << made.body;
  const auto first = json_of(made);
  EXPECT_EQ(first["configured"], true);
  EXPECT_EQ(first["imported"], false);
  EXPECT_EQ(first["replaced"], false);
  EXPECT_EQ(first["keyType"], "ed25519");
  EXPECT_EQ(first["message"], "Add this key to your repository or organisation as a deploy key with read access.");
  const std::string public_key = first["publicKey"];
  EXPECT_TRUE(public_key.starts_with("ssh-ed25519 ")) << public_key;
  EXPECT_TRUE(public_key.ends_with(" ombrix-instance")) << public_key;
  EXPECT_EQ(made.body.find("PRIVATE"), std::string::npos);

  const auto stored = app.settings().ssh_key;
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->private_key.starts_with("$enc$"));
  EXPECT_TRUE(secrets::decrypt_secret(test_support::test_keys(), stored->private_key)
                  .starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));
  ASSERT_TRUE(stored->created_at);
  const auto shown = get();
  EXPECT_EQ(shown.body, R"({"configured":true,"createdAt":")" + *stored->created_at +
                            R"(","keyType":"ed25519","publicKey":")" + public_key + R"("})");
  EXPECT_TRUE(stored->created_at->ends_with("+00:00")) << *stored->created_at;

  // A blank privateKey generates too; the stored key is replaced whole.
  const auto again = json_of(post(R"({"privateKey":" \n\t "})"));
  EXPECT_EQ(again["imported"], false);
  EXPECT_EQ(again["replaced"], true);
  EXPECT_EQ(again["message"],
            "Replaced the previous key - the old one no longer works. Add this key to every repository that used it.");
  EXPECT_NE(again["publicKey"], public_key);
  EXPECT_EQ(app.settings().ssh_key->public_key, again["publicKey"]);
}

TEST_F(InstanceSshKey, ImportRecordsTheKeysRealTypeAndARefusedKeyChangesNothing) {
  const std::string ecdsa = make_private_key("ecdsa");
  const auto imported = post(body_with_key("\n  " + ecdsa + "  \n"));
  ASSERT_EQ(imported.status, 200) << imported.body;
  const auto j = json_of(imported);
  EXPECT_EQ(j["imported"], true);
  EXPECT_EQ(j["replaced"], false);
  EXPECT_EQ(j["keyType"], "ecdsa");
  EXPECT_EQ(j["message"], "Imported your key. It must already be a deploy key on the repositories you want to clone.");
  const std::string public_key = j["publicKey"];
  EXPECT_TRUE(public_key.starts_with("ecdsa-sha2-nistp256 ")) << public_key;
  EXPECT_TRUE(public_key.ends_with(" ombrix-instance")) << public_key;
  const auto stored = *app.settings().ssh_key;
  EXPECT_EQ(stored.key_type, "ecdsa");
  EXPECT_EQ(secrets::decrypt_secret(test_support::test_keys(), stored.private_key) + "\n", ecdsa)
      << "the pasted text, trimmed";
  EXPECT_NE(get().body.find(R"("keyType":"ecdsa")"), std::string::npos);

  const auto locked = post(body_with_key(make_private_key("ed25519", "secret")));
  EXPECT_EQ(locked.status, 400);
  EXPECT_EQ(
      locked.body,
      R"({"error":"This key is protected by a passphrase. The server runs unattended and cannot supply one - import a key without a passphrase."})");
  const auto junk = post(body_with_key("not a key"));
  EXPECT_EQ(junk.status, 400);
  EXPECT_TRUE(json_of(junk)["error"].get<std::string>().starts_with("Not a usable OpenSSH private key: ")) << junk.body;
  const auto after = *app.settings().ssh_key;
  EXPECT_EQ(after.public_key, stored.public_key);
  EXPECT_EQ(after.private_key, stored.private_key);

  const auto rsa = json_of(post(body_with_key(make_private_key("rsa"))));
  EXPECT_EQ(rsa["keyType"], "rsa");
  EXPECT_EQ(rsa["replaced"], true);
  EXPECT_EQ(rsa["message"], "Imported your key, replacing the previous one.");
}

TEST_F(InstanceSshKey, OnlyASuperAdminReachesTheKeyAndBodiesAreJudgedFirst) {
  for (const auto& r : {get("ada"), post(std::nullopt, "ada")}) {
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"Super-admin only."})");
  }
  EXPECT_EQ(app.call({.path = kPath}).status, 401);
  EXPECT_EQ(app.call({.path = kPath}).body, R"({"error":"Unauthorized"})");
  // The plain JSON extraction's own answers: plain texts, not {"error"} bodies.
  struct Case {
    std::string body, type;
    int status;
    std::string begins;
  };
  for (const Case& c :
       {Case{"{}", "text/plain", 415, "Expected request with `Content-Type: application/json`"},
        Case{"{bad", "application/json", 400, "Failed to parse the request body as JSON: "},
        Case{"", "application/json", 400, "Failed to parse the request body as JSON: "},
        Case{R"({"privateKey":5})", "application/json", 422,
             "Failed to deserialize the JSON body into the target type: "},
        Case{"[]", "application/json", 422, "Failed to deserialize the JSON body into the target type: "},
        Case{R"({"privateKey":null})", "application/vnd.api+json", 401, R"({"error":"Unauthorized"})"}}) {
    const auto r = app.call({.method = "POST", .path = kPath, .body = c.body, .content_type = c.type});
    EXPECT_EQ(r.status, c.status) << c.body << " as " << c.type << ": " << r.body;
    EXPECT_TRUE(r.body.starts_with(c.begins)) << c.body << " as " << c.type << ": " << r.body;
  }
  EXPECT_FALSE(app.settings().ssh_key);

  // A record stored without a creation time shows null.
  auto cfg = app.settings();
  cfg.ssh_key = config::InstanceSshKey{.key_type = "rsa", .public_key = "ssh-rsa AAAA x", .private_key = "p"};
  ASSERT_TRUE(config::settings().save_runner_config(app.root(), cfg).ok());
  EXPECT_EQ(get().body, R"({"configured":true,"createdAt":null,"keyType":"rsa","publicKey":"ssh-rsa AAAA x"})");
}

}  // namespace
