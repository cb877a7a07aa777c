// Deploy keys through the real ssh-keygen: a new pair, and the public key of a pasted one.
#include "git/ssh_keys.h"

#include <gtest/gtest.h>

#include "support/fake_program.h"
#include "support/git_repo.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using test_support::TempDir;

TEST(SshKeys, GenerateAndDerive) {
  TempDir tmp;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  auto pair = git::generate_ssh_keypair("ombrix-shop");
  ASSERT_TRUE(pair.ok()) << pair.error().to_string();
  EXPECT_TRUE(pair->public_key.starts_with("ssh-ed25519 "));
  EXPECT_TRUE(pair->public_key.ends_with(" ombrix-shop"));
  EXPECT_TRUE(pair->private_key.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----"));

  auto derived = git::public_key_from_private("\n  " + pair->private_key + "  \n\n", "pasted");
  ASSERT_TRUE(derived.ok()) << derived.error().to_string();
  // ssh-keygen -y prints the key with the comment stored in it; ours follows.
  EXPECT_TRUE(derived->starts_with(pair->public_key.substr(0, pair->public_key.rfind(' '))));
  EXPECT_TRUE(derived->ends_with(" pasted"));
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 0);
}

TEST(SshKeys, PastedKeysThatCannotServe) {
  TempDir tmp, empty_path;
  ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  test_support::sh("ssh-keygen -q -t ed25519 -N secret -C x -f " + (tmp / "locked").string());
  const std::string locked = test_support::read_file(tmp / "locked");
  fs::remove(tmp / "locked");
  fs::remove(tmp / "locked.pub");

  EXPECT_EQ(git::public_key_from_private(locked, "c").error().to_string(),
            "This key is protected by a passphrase. The server runs unattended and cannot supply one - import a key "
            "without a passphrase.");
  const auto garbage = git::public_key_from_private("not a key", "c");
  ASSERT_FALSE(garbage.ok());
  EXPECT_TRUE(garbage.error().to_string().starts_with("Not a usable OpenSSH private key: "))
      << garbage.error().to_string();
  EXPECT_EQ(git::public_key_from_private(" \n ", "c").error().to_string(), "No private key supplied.");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 0);

  ScopedEnv path("PATH", empty_path.path().string());
  auto none = git::generate_ssh_keypair("c");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().headline(), "Failed to run ssh-keygen");
  EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 0);
}

TEST(SshKeys, TheKeyTypeIsReadFromThePublicKeyLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"ssh-ed25519 AAAAC3 c", "ed25519"},
      {"  ssh-rsa AAAAB3 c\n", "rsa"},
      {"ssh-dss AAAAB3", "dsa"},
      {"ecdsa-sha2-nistp384 AAAAE2 c", "ecdsa"},
      {"sk-ssh-ed25519@openssh.com AAAAGn c", "ed25519-sk"},
      {"sk-ecdsa-sha2-nistp256@openssh.com AAAAIn c", "ecdsa-sk"},
      {"ssh-ed25519-cert-v01@openssh.com AAAA c", "ssh-ed25519-cert-v01@openssh.com"},
      {"", ""},
  };
  for (const auto& [line, type] : cases) EXPECT_EQ(git::key_type_of(line), type) << line;
}

}  // namespace
