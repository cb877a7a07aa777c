// The git settings records: what reads, what does not, how they are written back, and
// the masked copy replies show.
#include "config/git_config.h"

#include <gtest/gtest.h>

#include "common/json_write.h"
#include "common/record.h"
#include "config/user.h"

namespace {

// A failed read comes back as text starting with "error: ", so a refused record can be told apart
// by that prefix, and an unexpected failure shows its reason in the comparison.
std::string round_trip(const std::string& text) {
  auto cfg = common::decode_text<config::GitConfig>(text);
  if (!cfg.ok()) return "error: " + cfg.error().to_string();
  return common::compact(to_json(*cfg));
}

TEST(GitConfigRecord, ReadsAndWritesBack) {
  struct Case {
    const char* given;
    const char* written;
  };
  // Absent keys come back with their defaults, and keys are written in a fixed order whatever the
  // input order. The https form drops a given keyType, while ssh fills in ed25519 and empty keys.
  // In the last case the null message is left out, but the absent commit is written as "".
  const Case cases[] = {
      {R"({"auth":{"method":"https"}})",
       R"({"enabled":false,"remote":"","branch":"","auth":{"method":"https"},"allow_remember_credentials":false})"},
      {R"({"auth":{"method":"ssh"}})",
       R"({"enabled":false,"remote":"","branch":"","auth":{"method":"ssh","keyType":"ed25519","publicKey":"","privateKey":""},"allow_remember_credentials":false})"},
      {R"({"auth":{"method":"https","keyType":"rsa"},"last_pull":null,"enabled":true})",
       R"({"enabled":true,"remote":"","branch":"","auth":{"method":"https"},"allow_remember_credentials":false})"},
      {R"({"last_pull":{"ok":true,"at":"2025-01-01T00:00:00+00:00","message":null},"auth":{"method":"https"}})",
       R"({"enabled":false,"remote":"","branch":"","auth":{"method":"https"},"allow_remember_credentials":false,"last_pull":{"at":"2025-01-01T00:00:00+00:00","commit":"","ok":true}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(round_trip(c.given), c.written) << c.given;
}

TEST(GitConfigRecord, RefusesWhatDoesNotRead) {
  const char* refused[] = {
      R"({"remote":"x"})",             // no auth
      R"({"auth":{"method":"SSH"}})",  // case matters
      R"({"auth":{"method":"token"}})",
      R"({"auth":{"method":null}})",
      R"({"auth":{}})",
      R"({"auth":{"method":"https"},"enabled":"true"})",  // no conversions
      R"({"auth":{"method":"https"},"remote":null})",
      R"({"auth":{"method":"https"},"last_pull":{"ok":true}})",  // no "at"
      R"({"auth":{"method":"https"},"last_pull":{"at":"x"}})",   // no "ok"
  };
  // Just the prefix is compared, so the wording of the reader's errors is not fixed here.
  for (const char* text : refused) EXPECT_TRUE(round_trip(text).starts_with("error: ")) << text;
  EXPECT_FALSE(common::decode_text<config::GitCredential>(R"({"username":"u"})").ok());
}

TEST(GitConfigRecord, MaskHidesOnlyAStoredPrivateKey) {
  config::GitConfig ssh;
  ssh.auth = config::GitAuth::ssh("ssh-ed25519 AAAA c", "$enc$00$11");
  ssh.last_pull = config::GitLastPull{"t", "abc", true, "m"};
  const auto masked = ssh.masked();
  // Six bullet characters (U+2022), three UTF-8 bytes each, whatever the length of the stored key.
  EXPECT_EQ(masked.auth.private_key, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
  EXPECT_EQ(masked.auth.public_key, "ssh-ed25519 AAAA c");
  EXPECT_EQ(masked.last_pull->commit, "abc");
  // The mask works on a copy; the stored value must survive for later use.
  EXPECT_EQ(ssh.auth.private_key, "$enc$00$11");

  // An empty key stays empty, so the masked copy still shows that no key is stored.
  config::GitConfig empty_key;
  empty_key.auth = config::GitAuth::ssh("pub", "");
  EXPECT_EQ(empty_key.masked().auth.private_key, "");
}

}  // namespace
