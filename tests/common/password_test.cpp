#include "common/password.h"

#include <crypt.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstring>
#include <memory>
#include <regex>
#include <thread>
#include <vector>

#include "common/hex.h"

namespace {

std::string bcrypt(const std::string& password, const std::string& setting) {
  auto data = std::make_unique<crypt_data>();
  std::memset(data.get(), 0, sizeof(crypt_data));
  const char* out = crypt_r(password.c_str(), setting.c_str(), data.get());
  return out ? out : "";
}

TEST(Password, ScryptMatchesTheStandardVector) {
  // RFC 7914, section 12: N = 16384, r = 8, p = 1, 64 bytes.
  const auto key = common::scrypt_derive("pleaseletmein", "SodiumChloride");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(common::hex::lower(*key),
            "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
            "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887");
}

TEST(Password, HashesAreSaltedAndVerify) {
  const std::string a = common::hash_password("s3cret pass");
  const std::string b = common::hash_password("s3cret pass");
  EXPECT_NE(a, b);
  EXPECT_TRUE(std::regex_match(a, std::regex(R"(\$scrypt\$[0-9a-f]{32}\$[0-9a-f]{128})")));
  EXPECT_EQ(a.size(), 169u);
  EXPECT_TRUE(common::verify_password("s3cret pass", a));
  EXPECT_TRUE(common::verify_password("s3cret pass", b));
  EXPECT_FALSE(common::verify_password("s3cret pass ", a));
  EXPECT_FALSE(common::verify_password("", a));
  // The key part in upper case verifies the same.
  std::string upper = a;
  for (std::size_t i = 8 + 33; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(common::verify_password("s3cret pass", upper));
  // The empty password hashes and verifies like any other.
  EXPECT_TRUE(common::verify_password("", common::hash_password("")));
}

TEST(Password, MalformedScryptValuesRefuseEverything) {
  const std::string good = common::hash_password("pw");
  const std::string salt = good.substr(8, 32);
  const std::string key = good.substr(41);
  const std::string cases[] = {
      "$scrypt$" + salt + "$" + key.substr(0, 126),
      "$scrypt$" + salt + "$" + key + "ab",
      "$scrypt$" + salt + "$" + key.substr(0, 127) + "g",
      "$scrypt$" + salt + key,  // no third "$"
      "$scrypt$",
  };
  for (const auto& stored : cases) EXPECT_FALSE(common::verify_password("pw", stored)) << stored;
  // Any salt text serves, the empty one included.
  const auto empty_salt = common::scrypt_derive("pw", "");
  ASSERT_TRUE(empty_salt.has_value());
  EXPECT_TRUE(common::verify_password("pw", "$scrypt$$" + common::hex::lower(*empty_salt)));
  // The prefix in capitals is not the scrypt form: the value is compared as plain text.
  const std::string caps = "$SCRYPT$" + salt + "$" + key;
  EXPECT_FALSE(common::verify_password("pw", caps));
  EXPECT_TRUE(common::verify_password(caps, caps));
}

TEST(Password, BcryptHashesOfEveryPrefixVerify) {
  const std::string salt22 = "abcdefghijklmnopqrstuu";
  for (const char* prefix : {"$2a$", "$2b$", "$2x$", "$2y$"}) {
    const std::string hash = bcrypt("correct horse", std::string(prefix) + "04$" + salt22);
    ASSERT_TRUE(common::is_bcrypt_hash(hash)) << prefix << " " << hash;
    EXPECT_TRUE(common::verify_password("correct horse", hash)) << hash;
    EXPECT_FALSE(common::verify_password("correct horsE", hash)) << hash;
    // A password with a NUL inside must not pass as its first part.
    EXPECT_FALSE(common::verify_password(std::string("correct horse\0x", 15), hash));
  }
  // Only the first 72 bytes count.
  const std::string long_pw(72, 'p');
  const std::string hash = bcrypt(long_pw, "$2b$04$" + salt22);
  EXPECT_TRUE(common::verify_password(long_pw + "extra", hash));
}

TEST(Password, PatternAndPlainAndEmptyForms) {
  const std::string salt22 = "abcdefghijklmnopqrstuu";
  const std::string hash = bcrypt("pw", "$2b$04$" + salt22);
  EXPECT_FALSE(common::is_bcrypt_hash(hash.substr(0, 59)));
  EXPECT_FALSE(common::is_bcrypt_hash("$2c$" + hash.substr(4)));
  EXPECT_FALSE(common::is_bcrypt_hash("$2b$4x" + hash.substr(6)));
  // 59 characters: plain text, so only the same text matches.
  EXPECT_FALSE(common::verify_password("pw", hash.substr(0, 59)));
  EXPECT_TRUE(common::verify_password(hash.substr(0, 59), hash.substr(0, 59)));
  // A value of the right shape that bcrypt rejects is no match.
  EXPECT_FALSE(common::verify_password("pw", "$2b$99$" + std::string(53, 'a')));

  EXPECT_TRUE(common::verify_password("Plain", "Plain"));
  EXPECT_FALSE(common::verify_password("Plain ", "Plain"));
  EXPECT_FALSE(common::verify_password("plain", "Plain"));
  EXPECT_FALSE(common::verify_password("", ""));
  EXPECT_FALSE(common::verify_password("x", ""));
}

}  // namespace

// The 16 MiB of a derivation go back to the system when it ends, on every thread: the
// allocator holds no more free memory after a derivation on each of several threads (each
// with a heap of its own), twice over, than before.
TEST(Password, DerivationScratchIsReturnedToTheSystem) {
  common::hash_password("warm-up");  // the library's own lasting allocations
  const auto held = [] { return mallinfo2().fordblks + mallinfo2().hblkhd; };
  const std::size_t before = held();
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) threads.emplace_back([] { common::hash_password("secret"); });
    for (auto& t : threads) t.join();
  }
  EXPECT_LT(held(), before + 4 * 1024 * 1024) << "before " << before;
}
