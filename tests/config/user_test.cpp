/*
 * Checks user records from their JSON form up to the rules that protect administrator access. The
 * first tests decode and write single records and build the reduced view returned by info(). The
 * next ones compare user lists before and after a change to see whether the last local super admin
 * would be lost. The final test goes through the settings file: it saves users, runs the migration
 * of admins and loads them again, so its steps depend on their order.
 */
#include "config/user.h"

#include <gtest/gtest.h>

#include "accounts/user_store.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "config/settings.h"
#include "support/temp_dir.h"

namespace {

using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// Decodes a single user as the document root, so an error on the record itself has no "at" part,
// as in "missing field `password`".
common::Result<config::User> read(std::string_view text) {
  auto v = common::parse(text);
  if (!v.ok()) return std::move(v).error();
  common::Context cx;
  cx.naming = common::Naming::kHideValues;
  return common::decode<config::User>(*v, cx, "");
}

// By default this builds a local account with a password; tests override just the part that
// matters to them.
config::User user(std::string name, std::string role, std::string password = "pw",
                  std::optional<std::string> source = std::nullopt) {
  config::User u;
  u.username = std::move(name);
  u.role = std::move(role);
  u.password = std::move(password);
  u.auth_source = std::move(source);
  return u;
}

TEST(User, ReadsAndWritesItsKeysInOrder) {
  // The input keys are deliberately out of order, to show that writing follows a fixed order. The
  // null workflows list reads as absent, and the unknown key is dropped.
  auto u = read(R"({"session_stamp": "0123", "auth_source": "sso", "role": "admin",
      "password": "$scrypt$x$y", "username": "qa", "approver": true, "projects": ["web"],
      "workflows": null, "git_credentials": {"k": {"username": "g", "secret": "$enc$1$2"}},
      "unknown": 1})");
  ASSERT_TRUE(u.ok()) << u.error().to_string();
  EXPECT_FALSE(u->workflows.has_value());
  EXPECT_EQ(common::compact(to_json(*u)),
            R"({"username":"qa","password":"$scrypt$x$y","role":"admin","approver":true,)"
            R"("projects":["web"],"git_credentials":{"k":{"username":"g","secret":"$enc$1$2"}},)"
            R"("auth_source":"sso","session_stamp":"0123"})");

  auto plain = read(R"({"username": "v", "password": "", "role": "viewer", "approver": false})");
  ASSERT_TRUE(plain.ok());
  EXPECT_FALSE(plain->approver);
  // A false approver is left out when written, but an empty password is kept because reading
  // requires that key.
  EXPECT_EQ(common::compact(to_json(*plain)), R"({"username":"v","password":"","role":"viewer"})");
}

TEST(User, RecordsThatFailToRead) {
  // Null is refused for approver, a plain boolean, although the optional workflows list accepts
  // it. Paths go through map keys as well, as in "/git_credentials/k".
  const std::pair<const char*, const char*> cases[] = {
      {R"({"username": "v", "password": "p", "role": "viewer", "approver": null})",
       "invalid type: null, expected a boolean at /approver"},
      {R"({"username": "v", "role": "viewer"})", "missing field `password`"},
      {R"({"username": "v", "password": "p", "role": 3})", "invalid type: integer, expected a string at /role"},
      {R"({"username": "v", "password": "p", "role": "viewer", "projects": ["a", 1]})",
       "invalid type: integer, expected a string at /projects/1"},
      {R"({"username": "v", "password": "p", "role": "viewer", "git_credentials": {"k": {"username": "g"}}})",
       "missing field `secret` at /git_credentials/k"},
      {R"({"username": "v", "password": "p", "role": "viewer", "git_credentials": {"k": []}})",
       "invalid type: sequence, expected struct GitCredential at /git_credentials/k"},
      {R"([])", "invalid type: sequence, expected struct User"},
  };
  for (const auto& [text, message] : cases) {
    auto r = read(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().to_string(), message);
  }
}

TEST(User, InfoShowsWhatTheRoleAllows) {
  auto super = user("root", "superAdmin");
  // The stored list is there to show that the view leaves it out for a super admin. A viewer gets
  // both lists even when they are empty, and an admin gets projects but no workflows. A missing
  // source is shown as "local".
  super.projects = std::vector<std::string>{"p"};
  EXPECT_EQ(common::compact(to_json(super.info())),
            R"({"username":"root","role":"superAdmin","approver":false,"auth_source":"local"})");
  EXPECT_EQ(common::compact(to_json(user("v", "viewer").info())),
            R"({"username":"v","role":"viewer","approver":false,"projects":[],"workflows":[],)"
            R"("auth_source":"local"})");
  auto admin = user("a", "admin", "pw", "sso");
  admin.approver = true;
  EXPECT_EQ(common::compact(to_json(admin.info())),
            R"({"username":"a","role":"admin","approver":true,"projects":[],"auth_source":"sso"})");
}

TEST(User, RolesAndTheBreakGlassRule) {
  for (const char* r : {"viewer", "executor", "admin", "superAdmin"}) EXPECT_TRUE(config::is_valid_role(r));
  for (const char* r : {"SuperAdmin", "Admin", "", "root"}) EXPECT_FALSE(config::is_valid_role(r));
  // An unknown role ranks below viewer, so comparing ranks gives it less than the lowest real
  // role.
  EXPECT_LT(config::role_rank("nobody"), config::role_rank("viewer"));
  EXPECT_LT(config::role_rank("admin"), config::role_rank("superAdmin"));

  // To count, a super admin needs a password and a source other than exactly "sso". The value
  // "SSO" does not match, so that account is local.
  EXPECT_FALSE(config::has_local_super_admin({user("s", "superAdmin", "pw", "sso")}));
  EXPECT_FALSE(config::has_local_super_admin({user("s", "superAdmin", "")}));
  EXPECT_TRUE(config::has_local_super_admin({user("s", "superAdmin", "pw", "SSO")}));

  const std::vector<config::User> before = {user("s", "superAdmin"), user("v", "viewer")};
  // With no local super admin beforehand there is nothing to lose, so even an empty new list does
  // not break the rule.
  EXPECT_FALSE(config::breaks_glass({user("v", "viewer")}, {}));
  EXPECT_TRUE(config::breaks_glass(before, {user("v", "viewer")}));                      // deleted
  EXPECT_TRUE(config::breaks_glass(before, {user("s", "admin"), user("v", "viewer")}));  // demoted
  EXPECT_TRUE(config::breaks_glass(before, {user("s", "superAdmin", "pw", "sso")}));     // sso
  EXPECT_TRUE(config::breaks_glass(before, {user("s", "superAdmin", "")}));              // no password
  // Other users may come and go as long as the local super admin remains.
  EXPECT_FALSE(config::breaks_glass(before, {user("s", "superAdmin"), user("t", "viewer")}));
}

TEST(UserStore, AdminsBecomeSuperAdminsOnlyWhenThereIsNone) {
  TempDir root;
  config::RunnerConfig cfg;
  cfg.users = {user("qa-lead", "admin"), user("v", "viewer"), user("ops", "admin")};
  ASSERT_TRUE(config::settings().save_runner_config(root.path(), cfg).ok());
  testing::internal::CaptureStdout();
  accounts::migrate_admins_to_super_admin(config::settings(), root.path());
  // The message lists the promoted users in stored order, and the viewer is neither counted nor
  // changed.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "  Migrated 2 admin user(s) to superAdmin: qa-lead, ops\n");
  const auto users = accounts::load_users_from_runner(config::settings(), root.path());
  EXPECT_EQ(users[0].role, "superAdmin");
  EXPECT_EQ(users[1].role, "viewer");
  EXPECT_EQ(users[2].role, "superAdmin");

  auto more = users;
  // The new admin lands at index 3, after the three existing users. Super admins now exist, so the
  // second migration prints nothing and leaves the role alone; running it repeatedly does not
  // promote later admins.
  more.push_back(user("new", "admin"));
  ASSERT_TRUE(accounts::save_users_to_runner(config::settings(), root.path(), more).ok());
  testing::internal::CaptureStdout();
  accounts::migrate_admins_to_super_admin(config::settings(), root.path());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(accounts::load_users_from_runner(config::settings(), root.path())[3].role, "admin");
}

}  // namespace
