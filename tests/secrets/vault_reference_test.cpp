#include <gtest/gtest.h>

#include "secrets/vault_reference.h"

namespace {

using secrets::Reference;

struct Parsed {
  const char* text;
  const char* mount;
  const char* path;
  std::optional<std::string> field;
  std::optional<std::string> version;
};

TEST(VaultReference, ParsesMountPathFieldAndVersion) {
  const Parsed cases[] = {
      {"vault://kv/team/app#password", "kv", "team/app", "password", std::nullopt},
      {"vault://kv/team/app#password?version=3", "kv", "team/app", "password", "3"},
      {"vault://kv/team/app?version=007", "kv", "team/app", std::nullopt, "7"},
      {"vault://kv/team/app?version=1000000000000000000000", "kv", "team/app", std::nullopt, "1e+21"},
      {"vault://kv/team/app?version=9007199254740993", "kv", "team/app", std::nullopt, "9007199254740992"},
      {"vault://kv/team/app#", "kv", "team/app", std::nullopt, std::nullopt},
      {"vault://kv/team/app#a#b", "kv", "team/app", "a#b", std::nullopt},
      {"vault://kv/a/b/c", "kv", "a/b/c", std::nullopt, std::nullopt},
      {"vault://kv/team/app#x/?y", "kv", "team/app", "x/?y", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = Reference::parse(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().to_string();
    EXPECT_EQ(r->mount, c.mount) << c.text;
    EXPECT_EQ(r->path, c.path) << c.text;
    EXPECT_EQ(r->field, c.field) << c.text;
    EXPECT_EQ(r->version, c.version) << c.text;
  }
}

TEST(VaultReference, RefusesMalformedReferencesWithTheFixedMessages) {
  const std::string mount_msg = "A vault reference needs a mount and a path: vault://kv/team/app";
  const std::pair<const char*, std::string> cases[] = {
      {"Vault://kv/team/app", "A vault reference must start with vault://"},
      {" vault://kv/team/app", "A vault reference must start with vault://"},
      {"vault://kv/team/app?version=3#password", "version must be a number, got \"3#password\""},
      {"vault://kv/team/app?version=", "version must be a number, got \"\""},
      {"vault://kv/team/app?version=-1", "version must be a number, got \"-1\""},
      {"vault://kv", mount_msg},
      {"vault://kv/", mount_msg},
      {"vault:///team/app", mount_msg},
      {"vault://", mount_msg},
  };
  for (const auto& [text, message] : cases) {
    auto r = Reference::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message) << text;
  }
}

TEST(VaultReference, RefusesLocationsThatCouldLeaveTheMount) {
  for (const char* text :
       {"vault://kv/../sys/seal#x", "vault://kv/team/..", "vault://../team/app", "vault://./team", "vault://kv/a/./b",
        "vault://kv/a?b=1", "vault://kv/a\\..\\b", "vault://kv/a\nb", "vault://kv/a\x7f", "vault://k\tv/a"}) {
    auto r = Reference::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_NE(r.error().to_string().find("may not hold"), std::string::npos) << text;
  }
  // Dots inside a name are ordinary characters.
  EXPECT_TRUE(Reference::parse("vault://kv/a.b/..c/d..#f").ok());
}

TEST(VaultReference, ReadUrlDropsTrailingSlashesAndEncodesSegments) {
  auto r = Reference::parse("vault://kv/team/app#password");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->read_url("https://vault:8200/"), "https://vault:8200/v1/kv/data/team/app");
  EXPECT_EQ(r->read_url("https://vault:8200///"), "https://vault:8200/v1/kv/data/team/app");
  auto v = Reference::parse("vault://kv/team/app?version=007");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->read_url("http://x"), "http://x/v1/kv/data/team/app?version=7");
  auto odd = Reference::parse("vault://my kv/t%20eam/\xC3\xA9-._~#f");
  ASSERT_TRUE(odd.ok());
  EXPECT_EQ(odd->read_url("http://x"), "http://x/v1/my%20kv/data/t%2520eam/%C3%A9-._~");
  EXPECT_EQ(odd->path_reference(), "vault://my kv/t%20eam/\xC3\xA9-._~");
}

}  // namespace
