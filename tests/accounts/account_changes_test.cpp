// The account operations on a real settings file: the record's rules, one account per
// name, the last local superAdmin kept, the caller's refusal, the own password change, and
// the kept list following only saved changes.
#include "accounts/account_changes.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "accounts/accounts.h"
#include "common/password.h"
#include "config/settings.h"
#include "support/temp_dir.h"

namespace {

using accounts::Failure;
using test_support::TempDir;

// A settings file in a temporary folder of its own. users() asks the settings for the list again
// on each call, so a test sees the state after an operation, not the vector it passed in.
struct Instance {
  TempDir root;
  config::Settings settings;

  explicit Instance(std::vector<config::User> users) {
    config::RunnerConfig cfg;
    cfg.users = std::move(users);
    // EXPECT, because ASSERT returns from its function and cannot be used in a constructor; the
    // test goes on after a failure here.
    EXPECT_TRUE(settings.save_runner_config(root.path(), cfg).ok());
  }
  std::vector<config::User> users() { return settings.load_runner_config(root.path()).users; }
};

// The default password matters to tests that later verify it is unchanged.
config::User local(std::string name, std::string role, std::string password = "secret") {
  return accounts::local_account(std::move(name), password, std::move(role));
}

template <class T>
Failure failure_of(const accounts::AccountResult<T>& r) {
  EXPECT_FALSE(r.ok());
  return r.ok() ? Failure::kStoreFailed : r.error().failure;
}

// Changes nothing and refuses nothing: nullopt lets the operation go on, while a returned text
// refuses it with that reason.
const accounts::Edit kNoEdit = [](const config::User&, config::User&) -> std::optional<std::string_view> {
  return std::nullopt;
};
const accounts::RemovalCheck kAnyRemoval = [](const config::User&) -> std::optional<std::string_view> {
  return std::nullopt;
};

TEST(AccountChanges, ANewAccountFollowsTheRecordRulesInOrder) {
  struct Case {
    accounts::NewAccount account;
    std::optional<Failure> failure;
  };
  const std::string too_long(config::kMaxUsernameChars + 1, 'a');
  // Each refused case also breaks the rules that come later, which pins the order. The blank name
  // comes with an empty password and an unknown role, yet must answer kNoUsername; "ann" with "pw"
  // is left with only the bad role.
  const Case cases[] = {
      {{" \t", "", "nobody"}, Failure::kNoUsername}, {{too_long, "", "nobody"}, Failure::kUsernameTooLong},
      {{"ann", "", "nobody"}, Failure::kNoPassword}, {{"ann", "pw", "nobody"}, Failure::kBadRole},
      {{"  ann ", "pw", "viewer"}, std::nullopt},
  };
  // Copied for each round because check_new may change the account it is given.
  for (Case c : cases) EXPECT_EQ(accounts::check_new(c.account), c.failure) << c.account.username;
  accounts::NewAccount trimmed{"  ann ", "pw", "viewer"};
  accounts::check_new(trimmed);
  // The surrounding blanks are removed in the caller's own object, not only ignored during the
  // check.
  EXPECT_EQ(trimmed.username, "ann");
}

TEST(AccountChanges, CreateRefusesATakenNameAndAMissingSettingsFile) {
  Instance instance({local("root", "superAdmin")});
  const accounts::NewAccount ann{"ann", "pw", "viewer", true, std::vector<std::string>{"web"}, std::nullopt};
  ASSERT_TRUE(accounts::create(instance.settings, instance.root.path(), ann).ok());
  // The same account a second time: its name is now in use.
  EXPECT_EQ(failure_of(accounts::create(instance.settings, instance.root.path(), ann)), Failure::kTaken);

  const auto users = instance.users();
  // ASSERT, since the next line indexes the second entry; the new account is expected after the
  // existing one.
  ASSERT_EQ(users.size(), 2u);
  const config::User& made = users[1];
  EXPECT_TRUE(made.password.starts_with(common::kScryptPrefix));
  EXPECT_TRUE(accounts::verify_password(made, "pw"));
  EXPECT_FALSE(accounts::verify_password(made, "pW"));
  EXPECT_EQ(made.auth_source, "local");
  EXPECT_TRUE(made.approver);
  EXPECT_EQ(made.projects, std::vector<std::string>{"web"});
  // value_or turns a missing stamp into an empty one, so both fail.
  EXPECT_FALSE(made.session_stamp.value_or("").empty());

  // Nothing was ever saved in this folder, so create must refuse.
  TempDir empty;
  config::Settings settings;
  EXPECT_EQ(failure_of(accounts::create(settings, empty.path(), ann)), Failure::kNoSettings);
}

TEST(AccountChanges, TheLastLocalSuperAdminIsKeptAndRefusalsSaveNothing) {
  Instance instance({local("root", "superAdmin"), local("ann", "viewer")});
  const auto& root = instance.root.path();
  const accounts::Edit demote = [](const config::User&, config::User& changed) -> std::optional<std::string_view> {
    changed.role = "admin";
    return std::nullopt;
  };
  // The braces hold the new password, then the edit; nullopt leaves the password alone.
  EXPECT_EQ(failure_of(accounts::update(instance.settings, root, "root", {std::nullopt, demote})),
            Failure::kLastSuperAdmin);
  EXPECT_EQ(failure_of(accounts::remove(instance.settings, root, "root", kAnyRemoval)), Failure::kLastSuperAdmin);
  // Changes the role before refusing, so a save made despite the refusal would show up as "admin"
  // below.
  const accounts::Edit refuse = [](const config::User&, config::User& changed) -> std::optional<std::string_view> {
    changed.role = "admin";
    return "not yours";
  };
  // A new password is passed as well, to check that a refusal drops both the password and the role
  // change.
  const auto refused = accounts::update(instance.settings, root, "ann", {std::string("new"), refuse});
  ASSERT_EQ(failure_of(refused), Failure::kForbidden);
  EXPECT_EQ(refused.error().reason, "not yours");
  EXPECT_EQ(failure_of(accounts::update(instance.settings, root, "bob", {std::nullopt, kNoEdit})), Failure::kNotFound);
  // Read back after all five refusals: both roles and ann's first password must be as they were.
  EXPECT_EQ(instance.users()[0].role, "superAdmin");
  EXPECT_EQ(instance.users()[1].role, "viewer");
  EXPECT_TRUE(accounts::verify_password(instance.users()[1], "secret"));

  // A second local superAdmin lets the first go.
  const accounts::Edit promote = [](const config::User&, config::User& changed) -> std::optional<std::string_view> {
    changed.role = "superAdmin";
    return std::nullopt;
  };
  // ASSERT, because the demotion below is allowed only once ann is a superAdmin too; root then
  // leaves one behind.
  ASSERT_TRUE(accounts::update(instance.settings, root, "ann", {std::nullopt, promote}).ok());
  EXPECT_TRUE(accounts::update(instance.settings, root, "root", {std::nullopt, demote}).ok());
}

TEST(AccountChanges, ANewPasswordGetsANewSessionStamp) {
  Instance instance({local("root", "superAdmin")});
  // Taken before the update, since the stamp that replaces it is compared with this one.
  const std::string stamp = instance.users()[0].session_stamp.value_or("");
  ASSERT_TRUE(accounts::update(instance.settings, instance.root.path(), "root", {std::string("other"), kNoEdit}).ok());
  const config::User after = instance.users()[0];
  EXPECT_TRUE(accounts::verify_password(after, "other"));
  EXPECT_NE(after.session_stamp.value_or(""), stamp);
}

TEST(AccountChanges, TheOwnPasswordChangeVerifiesTheCurrentOne) {
  // Built as a local account and then switched, so it does have a stored password; the refusal
  // below must come from auth_source.
  config::User sso = local("sso", "viewer");
  sso.auth_source = "sso";
  Instance instance({local("root", "superAdmin", "old"), sso});
  const auto& root = instance.root.path();
  std::vector<bool> compared;
  // Records the result of each password comparison, in order.
  const auto hear = [&](bool right) { compared.push_back(right); };

  EXPECT_EQ(failure_of(accounts::change_own_password(instance.settings, root, "root", "wrong", "new", hear)),
            Failure::kWrongPassword);
  // The current password is right and the new one empty. The comparison still comes first, so true
  // is recorded before the refusal.
  EXPECT_EQ(failure_of(accounts::change_own_password(instance.settings, root, "root", "old", "", hear)),
            Failure::kNoPassword);
  EXPECT_EQ(failure_of(accounts::change_own_password(instance.settings, root, "sso", "x", "new", hear)),
            Failure::kManagedBySso);
  EXPECT_EQ(failure_of(accounts::change_own_password(instance.settings, root, "ghost", "x", "new", hear)),
            Failure::kNotFound);
  // "wrong" gave false and "old" gave true; the sso and ghost calls were refused without comparing
  // anything, so they add no entry.
  EXPECT_EQ(compared, (std::vector<bool>{false, true})) << "only a comparison is reported";

  const auto changed = accounts::change_own_password(instance.settings, root, "root", "old", "new", hear);
  ASSERT_TRUE(changed.ok());
  const config::User after = instance.users()[0];
  // On success the result carries the new session stamp, which must equal the saved one.
  EXPECT_EQ(after.session_stamp, *changed);
  EXPECT_TRUE(accounts::verify_password(after, "new"));
}

TEST(AccountChanges, TheKeptListFollowsOnlySavedChanges) {
  Instance instance({local("root", "superAdmin"), local("ann", "viewer")});
  const auto& root = instance.root.path();
  accounts::Accounts kept;
  // Takes only the size out of the callback, so no reference to the kept list outlives the call.
  const auto count = [&] { return kept.with([](const std::vector<config::User>& u) { return u.size(); }); };
  // kept has been given no accounts yet; even this refused removal fills it from the settings,
  // hence the two entries counted next.
  EXPECT_EQ(failure_of(kept.remove(instance.settings, root, "root", kAnyRemoval)), Failure::kLastSuperAdmin);
  EXPECT_EQ(count(), 2u) << "read again under the lock, unchanged by the refusal";
  ASSERT_TRUE(kept.remove(instance.settings, root, "ann", kAnyRemoval).ok());
  EXPECT_EQ(count(), 1u);
  // The saved list must shrink along with the kept one, from two accounts to one.
  EXPECT_EQ(instance.users().size(), 1u);
}

}  // namespace
