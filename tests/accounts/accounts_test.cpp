// A server's kept accounts are read from the instance settings only when those changed.
#include "accounts/accounts.h"

#include <gtest/gtest.h>

#include "config/settings.h"
#include "support/temp_dir.h"

namespace {

using test_support::TempDir;

config::RunnerConfig with_users(std::initializer_list<const char*> names) {
  config::RunnerConfig cfg;
  for (const char* name : names) cfg.users.push_back(config::User{.username = name, .role = "viewer"});
  return cfg;
}

std::size_t count(const accounts::Accounts& kept) {
  return kept.with([](const std::vector<config::User>& users) { return users.size(); });
}

TEST(Accounts, TheKeptListIsReadAgainOnlyAfterTheSettingsChanged) {
  TempDir root;
  config::Settings settings;
  accounts::Accounts kept(with_users({"kept"}).users);
  // No settings file: nothing to read, the list stays, and it is never current.
  kept.refresh(settings, root.path());
  EXPECT_EQ(count(kept), 1u);
  EXPECT_FALSE(kept.current(settings, root.path()));

  ASSERT_TRUE(settings.save_runner_config(root.path(), with_users({"a", "b"})).ok());
  EXPECT_FALSE(kept.current(settings, root.path()));
  kept.refresh(settings, root.path());
  EXPECT_EQ(count(kept), 2u);
  EXPECT_TRUE(kept.current(settings, root.path()));

  // A save changes the version even when the file looks the same.
  ASSERT_TRUE(settings.save_runner_config(root.path(), with_users({"a", "c"})).ok());
  EXPECT_FALSE(kept.current(settings, root.path()));
  kept.refresh(settings, root.path());
  EXPECT_EQ(kept.with([](const std::vector<config::User>& users) { return users[1].username; }), "c");

  // A list put in place is read again at the next refresh.
  kept.set({});
  EXPECT_FALSE(kept.current(settings, root.path()));
  kept.refresh(settings, root.path());
  EXPECT_EQ(count(kept), 2u);
}

}  // namespace
