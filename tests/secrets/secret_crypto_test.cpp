/*
 * Fixes the stored text form of a sealed secret and the rule that decrypting returns its input
 * unchanged when it cannot be opened under the given key. Values are sealed, taken apart or
 * altered, and decrypted again, with a fixed key, the process keys or the keys of one instance.
 * Callers therefore get no error for a wrong key, only the stored text back.
 */
#include "secrets/secret_crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>

namespace {

// A repeatable key whose bytes run 1, 8, 15 and so on, wrapping at 256.
const secrets::SecretKey kKey = [] {
  secrets::SecretKey k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return k;
}();

TEST(SecretCrypto, StoredFormAndRoundTrip) {
  for (const std::string text :
       {"", "s3cret", "https://hooks.example/T0/B1?x=1", "päss wörd €", "$enc$already$encrypted"}) {
    const std::string sealed = secrets::encrypt_secret_with(kKey, text);
    EXPECT_THAT(sealed, ::testing::MatchesRegex("\\$enc\\$[0-9a-f]{24}\\$[0-9a-f]+")) << text;
    // An empty text gives 62 characters: 5 for the prefix, 24 for the nonce, 1 separator and 32
    // hex digits for the 16 bytes that sealing adds. Each text byte adds two digits, so "s3cret"
    // gives 74.
    EXPECT_EQ(sealed.size(), 62 + 2 * text.size()) << text;
    EXPECT_EQ(secrets::decrypt_secret_with(kKey, sealed), text);
  }
  const std::string a = secrets::encrypt_secret_with(kKey, "same");
  const std::string b = secrets::encrypt_secret_with(kKey, "same");
  // Equal texts seal to different strings, so stored forms cannot be compared to find equal
  // secrets.
  EXPECT_NE(a, b);
  EXPECT_EQ(secrets::decrypt_secret_with(kKey, a), "same");
  EXPECT_EQ(secrets::decrypt_secret_with(kKey, b), "same");

  std::string upper = a;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The prefix must be lower case, while the hex digits may be in either case, so only the prefix
  // is put back.
  upper.replace(0, 5, "$enc$");
  EXPECT_EQ(secrets::decrypt_secret_with(kKey, upper), "same");
}

TEST(SecretCrypto, AnythingElseReadsAsPlainText) {
  const std::string good = secrets::encrypt_secret_with(kKey, "token");
  // The nonce fills offsets 5 to 28 and a separator sits at 29, so the data starts at 30.
  const std::string nonce = good.substr(5, 24);
  const std::string data = good.substr(30);
  secrets::SecretKey other = kKey;
  other[0] ^= 1;
  std::string altered = good;
  // The last digit is swapped for one that surely differs, so the authentication check must fail.
  altered.back() = altered.back() == '0' ? '1' : '0';
  // The malformed entries include nonces of 11 and 13 bytes, an odd number of digits, digits that
  // are not hex, and data of 15 bytes, one short of what sealing adds. The last entry opens
  // correctly but its text is not UTF-8, so it too comes back as stored.
  const std::vector<std::string> stored = {
      "",
      "plain-token",
      "https://hooks.example/x",
      "$enc",
      "$enc$",
      "$enc$" + nonce,
      "$enc$" + nonce + "$",
      "$enc$" + nonce.substr(0, 22) + "$" + data,
      "$enc$" + nonce + "ab$" + data,
      "$enc$" + nonce + "$" + data + "$",
      "$enc$" + nonce + "$" + data.substr(1),
      "$enc$" + nonce + "$" + data.substr(0, data.size() - 2) + "zz",
      "$enc$" + nonce + "$" + data.substr(0, 30),
      "$ENC$" + nonce + "$" + data,
      altered,
      secrets::encrypt_secret_with(other, "token"),
      secrets::encrypt_secret_with(kKey, "\xff\xfe not UTF-8"),
  };
  for (const auto& s : stored) EXPECT_EQ(secrets::decrypt_secret_with(kKey, s), s) << s;
}

TEST(SecretCrypto, ProcessKeysAreUsedByDefault) {
  const std::string sealed = secrets::encrypt_secret("webhook");
  EXPECT_EQ(secrets::decrypt_secret(sealed), "webhook");
  EXPECT_EQ(secrets::decrypt_secret("not encrypted"), "not encrypted");
  // A value sealed under this process's keys is not readable under any other key.
  EXPECT_EQ(secrets::decrypt_secret_with(kKey, sealed), sealed);
}

TEST(SecretCrypto, InstanceKeysSealUnderTheirEncryptionKey) {
  const secrets::Keys keys = secrets::ephemeral();
  const std::string sealed = secrets::encrypt_secret(keys, "webhook");
  EXPECT_EQ(secrets::decrypt_secret(keys, sealed), "webhook");
  EXPECT_EQ(secrets::decrypt_secret_with(keys.encryption_key, sealed), "webhook");
  EXPECT_EQ(secrets::decrypt_secret(keys, "not encrypted"), "not encrypted");
  // A value sealed under one instance's keys is not readable under any other key.
  EXPECT_EQ(secrets::decrypt_secret_with(kKey, sealed), sealed);
  // Each ephemeral() call makes new keys, so this second set cannot open the value.
  EXPECT_EQ(secrets::decrypt_secret(secrets::ephemeral(), sealed), sealed);
}

}  // namespace
