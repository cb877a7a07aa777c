// Account administration on a real dashboard: the exact answers of create, change and
// delete, the break-glass rule, the user-name limit and an admin's project scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "admin/admin_server.h"
#include "admin/users.h"
#include "common/file_io.h"
#include "common/password.h"
#include "config/runner_config_file.h"
#include "config/settings.h"

namespace {

using test_support::account;
using test_support::AdminServer;
using test_support::done;
using test_support::refused;
using test_support::run_steps;

// Drives account creation, change, deletion and listing over HTTP against a server that starts
// with four accounts, after checking two rule helpers directly. Each table row names a caller, a
// request and the exact status and body expected. The rows depend on their order, because later
// ones use accounts that earlier ones created or changed. After a table, the stored accounts are
// read back to check what the answers don't show, such as the password hash, the dropped workflows
// and the approver flag.
config::User with_password(config::User u, std::string hash = "stored-hash") {
  u.password = std::move(hash);
  return u;
}

// The result points into the given vector, so the caller must keep that vector alive and unchanged
// while using it. Names are compared exactly, so "nina" and "Nina" are two different hits, and an
// unknown name gives nullptr.
const config::User* find(const std::vector<config::User>& users, const std::string& name) {
  const auto it = std::find_if(users.begin(), users.end(), [&](const config::User& u) { return u.username == name; });
  return it == users.end() ? nullptr : &*it;
}

// Here n counts copies of the piece, not bytes or characters; zero or a negative count gives an
// empty string.
std::string repeat(const std::string& piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += piece;
  return out;
}

// The merge keeps existing grants that lie outside the project, in their old order, then appends
// the requested ones that belong to it. An administrator of one project therefore can't remove or
// add grants of another.
TEST(UserAdminRules, WorkflowGrantsOfOtherProjectsSurvive) {
  using V = std::vector<std::string>;
  struct Case {
    V existing, requested;
    std::set<std::string> project;
    V result;
  };
  // In the first row o1 and o2 are outside the project and stay. From the request, p2 is taken
  // once, x is dropped because the project doesn't have it, and p1 follows in request order,
  // giving o1, o2, p2, p1. In the last row o1 is neither held already nor part of the project, so
  // nothing is granted.
  const Case cases[] = {
      {{"o1", "p1", "o2"}, {"p2", "x", "p2", "p1"}, {"p1", "p2"}, {"o1", "o2", "p2", "p1"}},
      {{"o1"}, {}, {"p1"}, {"o1"}},
      {{"o1", "p1"}, {"p1"}, {}, {"o1", "p1"}},  // a project without workflows grants nothing new
      {{}, {"o1"}, {"p1"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admin::merge_project_workflows(c.existing, c.requested, c.project), c.result);
  }
  // One element that is not a string refuses the whole list; the valid "shop" beside it is not
  // kept.
  const auto bad = admin::project_list(common::Json::parse(R"(["shop", 1])"));
  EXPECT_TRUE(bad.refused);
  // A JSON null gives no list at all, which is different from a list with nothing in it.
  EXPECT_FALSE(admin::project_list(common::Json(nullptr)).names);
  // Names come back as sent: the leading space in " a" stays, so " a" and "a" count as two
  // projects.
  EXPECT_EQ(admin::project_list(common::Json::parse(R"([" a","a"])")).names, (V{" a", "a"}));
}

// GoogleTest builds a new fixture for each test, so every test starts its own server with the same
// four accounts and sees nothing of another test's changes.
class UserAdmin : public ::testing::Test {
 protected:
  // sam is the only local superAdmin with a password; sol a single-sign-on superAdmin.
  UserAdmin()
      : server_({with_password(account("sam", "superAdmin")),
                 [] {
                   // This account is built without a password and marked as single sign-on, so it
                   // holds the superAdmin role but can't satisfy the break-glass rule. The
                   // deletion test relies on that when sol tries to remove sam.
                   auto u = account("sol", "superAdmin");
                   u.auth_source = "sso";
                   return u;
                 }(),
                 with_password(account("ada", "admin", std::vector<std::string>{"shop"})),
                 with_password(account("olga", "executor", std::vector<std::string>{"shop", "other"}))},
                [](test_support::Instance& inst) {
                  // The project gets exactly one workflow, with id 101. That makes "101" grantable
                  // and "999" foreign in the requests below.
                  config::Velmora doc;
                  config::Workflow w;
                  w.id = "101";
                  w.name = "smoke";
                  doc.workflows = {w};
                  // A fatal assertion needs a function that returns void, which this callback
                  // does. On failure it leaves only the callback, not the test.
                  ASSERT_TRUE(config::settings().save_velmora_in(inst.path(), inst.path(), doc).ok());
                }) {}
  AdminServer server_;
};

TEST_F(UserAdmin, CreateAnswersAndStoredAccount) {
  // Port 0 means the server did not come up. The test stops here and prints the startup output,
  // since every later request would fail for that reason alone.
  ASSERT_NE(server_.port(), 0) << server_.startup();
  // Each piece is one character of two bytes in UTF-8, so a limit counted in bytes would refuse
  // this name. Adding a single "x" gives 257 characters and must be refused.
  const std::string name256 = repeat("\xC3\xA9", 256);  // 256 characters, 512 bytes
  // Rows with more than one fault fix the order of the checks. The first has neither name nor
  // password, yet is answered with the approver rule, so permission for that flag is decided
  // before the fields are looked at.
  run_steps(
      server_,
      {
          {"approver needs a superAdmin, before the name", "ada", "POST", "/api/admin/users", R"({"approver":true})",
           403, refused("Only a superAdmin can grant or revoke approver.")},
          {"a scalar body", std::nullopt, "POST", "/api/admin/users", R"("x")", 400,
           R"({"error":"The request body must be a JSON object."})"},
          {"an array reads as an empty object", "sam", "POST", "/api/admin/users", "[]", 400,
           refused("Username is required.")},
          {"no password", "sam", "POST", "/api/admin/users", R"({"username":"n"})", 400,
           refused("Password is required.")},
          {"role case", "sam", "POST", "/api/admin/users", R"({"username":"n","password":"p","role":"Admin"})", 400,
           refused("Role must be superAdmin, admin, executor, or viewer.")},
          {"projects not a list", "sam", "POST", "/api/admin/users",
           R"({"username":"n","password":"p","role":"viewer","projects":"shop"})", 400,
           refused("Projects must be a list of project names.")},
          {"admin makes a superAdmin", "ada", "POST", "/api/admin/users",
           R"({"username":"n","password":"p","role":"superAdmin"})", 403,
           refused("Only a superAdmin can create another superAdmin.")},
          {"admin grants a project outside its own", "ada", "POST", "/api/admin/users",
           R"({"username":"n","password":"p","role":"viewer","projects":["shop","other"]})", 403,
           refused("You can grant or revoke only projects on your own project list.")},
          {"a name of 256 characters", "sam", "POST", "/api/admin/users",
           R"({"username":")" + name256 + R"(","password":"p","role":"viewer"})", 201, done("User created.")},
          {"a name of 257 characters", "sam", "POST", "/api/admin/users",
           R"({"username":")" + name256 + R"(x","password":"p","role":"viewer"})", 400,
           refused("A username is at most 256 characters.")},
          {"trimmed name, other projects' workflows dropped", "ada", "POST", "/api/admin/users",
           R"({"username":"  nina ","password":" ","role":"executor","projects":["shop"],"workflows":["999","101","101"],"approver":"true"})",
           201, done("User created.")},
          {"the trimmed name is taken", "sam", "POST", "/api/admin/users",
           R"({"username":"nina","password":"p","role":"viewer"})", 409, refused("Username already exists.")},
          {"another letter case is another account", "sam", "POST", "/api/admin/users",
           R"({"username":"Nina","password":"p","role":"admin"})", 201, done("User created.")},
      });
  // The list is kept in a local variable because the pointers taken from it below must stay valid.
  const auto users = server_.users();
  const config::User* nina = find(users, "nina");
  ASSERT_NE(nina, nullptr);
  // The password was a single space. It must verify as that space, so unlike the user name it is
  // not trimmed.
  EXPECT_TRUE(common::verify_password(" ", nina->password));
  EXPECT_EQ(nina->role, "executor");
  // The request sent the text "true", not the JSON value. It doesn't count as asking for the flag,
  // so ada is not refused and the flag stays off.
  EXPECT_FALSE(nina->approver);
  EXPECT_EQ(nina->projects, std::vector<std::string>{"shop"});
  // Of the requested 999, 101 and 101, the first is not a workflow of the project and the repeat
  // is dropped, which leaves one entry.
  EXPECT_EQ(nina->workflows, std::vector<std::string>{"101"});
  EXPECT_EQ(nina->auth_source, "local");
  // Fatal, because the next line dereferences the optional.
  ASSERT_TRUE(nina->session_stamp);
  EXPECT_EQ(nina->session_stamp->size(), 32u);
  const config::User* admin = find(users, "Nina");
  ASSERT_NE(admin, nullptr);
  // An admin created without a project list gets an empty list rather than none, while the
  // workflow list stays unset.
  EXPECT_EQ(admin->projects, std::vector<std::string>{});
  EXPECT_FALSE(admin->workflows);
  EXPECT_NE(find(users, name256), nullptr);
  // A new account has no remembered git credentials, and its record says nothing of them.
  const auto stored =
      common::Json::parse(common::read_file(config::runner_config_path(server_.instance().path())).value());
  // The raw file is parsed because the check is about the key being absent from the record, which
  // loaded account objects would not show.
  for (const auto& u : stored["users"]) EXPECT_FALSE(u.contains("git_credentials")) << u.dump();

  const auto list = server_.call("GET", "/api/admin/users", "ada");
  EXPECT_EQ(list.status, 200);
  // The expected text is a whole object with both braces, so any additional field, such as a
  // password hash, would break the match. An account without project or workflow lists has no such
  // keys, as sam shows here.
  EXPECT_NE(list.body.find(R"({"username":"sam","role":"superAdmin","approver":false,"auth_source":"local"})"),
            std::string::npos)
      << list.body;
  EXPECT_NE(
      list.body.find(
          R"({"username":"nina","role":"executor","approver":false,"projects":["shop"],"workflows":["101"],"auth_source":"local"})"),
      std::string::npos)
      << list.body;
}

// Follows nina from creation through refused and accepted changes to deletion, and checks that the
// refused requests left no trace.
TEST_F(UserAdmin, ChangeAndDeleteAnswers) {
  ASSERT_NE(server_.port(), 0) << server_.startup();
  // Refusals don't share one status: an empty role, an unknown account and deleting oneself answer
  // 200 with a refusal body, others 400, 403 or 409. The approver rows build on each other. Once
  // sam has set the flag, ada may send the same value again because nothing changes, but may no
  // longer reset nina's password.
  run_steps(
      server_,
      {
          {"setup", "sam", "POST", "/api/admin/users",
           R"({"username":"nina","password":"p","role":"executor","projects":["shop"]})", 201, done("User created.")},
          {"empty role", "sam", "PUT", "/api/admin/users/nina", R"({"role":""})", 200,
           refused("Role must be superAdmin, admin, executor, or viewer.")},
          {"bad projects", "sam", "PUT", "/api/admin/users/nina", R"({"projects":[1]})", 400,
           refused("Projects must be a list of project names.")},
          {"own password", "sam", "PUT", "/api/admin/users/sam", R"({"password":"x"})", 403,
           refused("Change your own password under Change password; it asks for the current one.")},
          {"no such account", "sam", "PUT", "/api/admin/users/ghost", "{}", 200, refused("User not found.")},
          {"admin against a superAdmin", "ada", "PUT", "/api/admin/users/sam", "{}", 403,
           refused("Only a superAdmin can modify a superAdmin.")},
          {"last local superAdmin gives up the role", "sam", "PUT", "/api/admin/users/sam", R"({"role":"admin"})", 409,
           refused("At least one superAdmin must keep a local password (break-glass). Change blocked.")},
          {"admin changes its own role", "ada", "PUT", "/api/admin/users/ada", R"({"role":"executor"})", 403,
           refused("You cannot change your own role or projects.")},
          {"admin changes its own projects", "ada", "PUT", "/api/admin/users/ada", R"({"projects":["shop","more"]})",
           403, refused("You cannot change your own role or projects.")},
          {"admin edits an account reaching another project", "ada", "PUT", "/api/admin/users/olga", "{}", 403,
           refused("Only a superAdmin can change an account that reaches projects outside yours.")},
          {"admin grants another project", "ada", "PUT", "/api/admin/users/nina", R"({"projects":["shop","other"]})",
           403, refused("You can grant or revoke only projects on your own project list.")},
          {"admin sets approver", "ada", "PUT", "/api/admin/users/nina", R"({"approver":true})", 403,
           refused("Only a superAdmin can grant or revoke approver.")},
          {"superAdmin sets approver", "sam", "PUT", "/api/admin/users/nina", R"({"approver":true})", 200,
           done("User updated.")},
          {"admin repeats the flag", "ada", "PUT", "/api/admin/users/nina", R"({"approver":true,"workflows":["101"]})",
           200, done("User updated.")},
          {"admin resets an approver's password", "ada", "PUT", "/api/admin/users/nina", R"({"password":"q"})", 403,
           refused("Only a superAdmin can reset an approver's password.")},
          {"superAdmin resets it", "sam", "PUT", "/api/admin/users/nina", R"({"password":"fresh","role":"viewer"})",
           200, done("User updated.")},
          {"delete yourself", "sam", "DELETE", "/api/admin/users/sam", std::nullopt, 200,
           refused("Cannot delete yourself.")},
          {"admin deletes a superAdmin", "ada", "DELETE", "/api/admin/users/sam", std::nullopt, 403,
           refused("Only a superAdmin can delete a superAdmin.")},
          {"single-sign-on superAdmin deletes the last local one", "sol", "DELETE", "/api/admin/users/sam",
           std::nullopt, 409,
           refused("At least one superAdmin must keep a local password (break-glass). Deletion blocked.")},
          {"admin deletes an account reaching another project", "ada", "DELETE", "/api/admin/users/olga", std::nullopt,
           403, refused("Only a superAdmin can change an account that reaches projects outside yours.")},
          {"no such account", "sam", "DELETE", "/api/admin/users/ghost", std::nullopt, 200, refused("User not found.")},
      });
  const auto before_delete = server_.users();
  const config::User* nina = find(before_delete, "nina");
  ASSERT_NE(nina, nullptr);
  // Only sam's reset took effect; the "q" that ada sent before it was refused and must not have
  // been stored.
  EXPECT_TRUE(common::verify_password("fresh", nina->password));
  EXPECT_EQ(nina->role, "viewer");
  // Changing the role to viewer leaves both the approver flag and the workflow list from ada's
  // accepted request in place.
  EXPECT_TRUE(nina->approver);
  EXPECT_EQ(nina->workflows, std::vector<std::string>{"101"});

  // An account another process wrote is found, because the list is reloaded first.
  auto cfg = config::settings().load_runner_config(server_.instance().path());
  // The account reaches only "shop", which is also ada's project, so the scope rule allows her to
  // delete it.
  cfg.users.push_back(account("late", "viewer", std::vector<std::string>{"shop"}));
  // Saving through the instance bypasses the server's own account requests, so the running server
  // can learn of this account only by reading the file again.
  server_.instance().save(cfg);
  run_steps(server_, {
                         {"admin deletes an account of its project", "ada", "DELETE", "/api/admin/users/nina",
                          std::nullopt, 200, done("User deleted.")},
                         {"written by another process", "ada", "DELETE", "/api/admin/users/late", std::nullopt, 200,
                          done("User deleted.")},
                     });
  const auto after = server_.users();
  EXPECT_EQ(find(after, "nina"), nullptr);
  EXPECT_EQ(find(after, "late"), nullptr);
  // The four starting accounts remain: nina and late are gone, and each refused deletion left its
  // target in place.
  EXPECT_EQ(after.size(), 4u);
  // Deleted accounts lose their sessions at once.
  EXPECT_EQ(server_.call("GET", "/api/workflows", "nina").status, 401);
}

}  // namespace
