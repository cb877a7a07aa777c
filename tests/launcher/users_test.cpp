// Account administration on the launcher, its handlers called in-process over a real
// settings file: the list's shapes, the create and update refusals in their order, what a
// create stores and an update changes, delete, the break-glass rule, the admin's own-role
// and own-projects limits, and the gates (body first, then session, then role).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/json.h"
#include "common/password.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "dashboard/session.h"
#include "launcher/launcher_table.h"
#include "launcher/users.h"
#include "net/runtime.h"
#include "signin/login_rate_limit.h"
#include "support/accounts.h"
#include "support/full_disk.h"
#include "support/route_row.h"
#include "support/run_async.h"
#include "support/temp_dir.h"

namespace {

using test_support::account;
using test_support::read_file;
using Handler = launcher::LauncherRoute::Erased;
using launcher::LauncherRoute;
using Names = std::vector<std::string>;

struct Answer {
  int status;
  std::string body;
  common::Json json() const { return common::Json::parse(body); }
};

common::Json simple(bool success, const std::string& message) {
  return common::Json{{"success", success}, {"message", message}};
}
common::Json error(const std::string& message) { return common::Json{{"error", message}}; }

// Uses up the name's tries of the own-password counter; `tries_left` tells whether a
// further try would be let through.
void exhaust_password_tries(const std::string& name) {
  for (std::uint32_t i = 0; i < signin::kPasswordLimit; ++i) {
    auto attempt = signin::reserve(signin::Counter::PASSWORD, name);
    ASSERT_TRUE(std::holds_alternative<signin::PasswordAttempt>(attempt));
    std::move(std::get<signin::PasswordAttempt>(attempt)).keep();
  }
}
bool tries_left(const std::string& name) {
  return std::holds_alternative<signin::PasswordAttempt>(signin::reserve(signin::Counter::PASSWORD, name));
}

config::User with_password(config::User u) {
  u.password = "stored-" + u.username;
  return u;
}

class LauncherUsers : public testing::Test {
 protected:
  // sam is the only local superAdmin with a password (sol signs in through single
  // sign-on); ada an admin of "shop"; vic a viewer without a project list; ed an approver.
  LauncherUsers() {
    auto sol = account("sol", "superAdmin");
    sol.auth_source = "sso";
    auto vic = with_password(account("vic", "viewer"));
    vic.workflows = Names{"w1"};
    auto ed = with_password(account("ed", "executor", Names{"shop", "other"}));
    ed.approver = true;
    ed.workflows = Names{"w2"};
    save({with_password(account("sam", "superAdmin")), sol, with_password(account("ada", "admin", Names{"shop"})), vic,
          ed});
  }

  void save(const std::vector<config::User>& users) {
    auto cfg = config::settings().load_runner_config(root_.path());
    cfg.users = users;
    ASSERT_TRUE(config::settings().save_runner_config(root_.path(), cfg).ok());
  }
  std::vector<config::User> users() const { return config::settings().load_runner_config(root_.path()).users; }
  std::optional<config::User> stored(const std::string& name) const {
    for (const auto& u : users()) {
      if (u.username == name) return u;
    }
    return std::nullopt;
  }
  std::string settings_text() const { return read_file(root_.path() / ".ombrix-app" / "settings.json"); }

  // A session token for the stored account `name` (its stamp included).
  std::string token(const std::string& name) const {
    const auto u = stored(name);
    return *dashboard::create_session_jwt(*state_->keys, *state_->settings, root_.path(),
                                          u ? *u : account(name, "viewer"));
  }

  template <class Fn>
  Answer call(Fn* handler, const std::string& caller, const std::optional<std::string>& body = std::nullopt,
              const std::string& username = {}) {
    net::Request request;
    request.method = body ? "POST" : "GET";
    if (!caller.empty()) request.headers.add("Cookie", "token=" + token(caller));
    if (body) {
      request.headers.add("Content-Type", "application/json");
      request.body = *body;
    }
    net::PathParams params;
    if (!username.empty()) params.items.emplace_back("username", username);
    const auto response = test_support::run_to_end(
        runtime_, test_support::through_row(launcher::launcher_table(), launcher::launcher_gate(), state_, handler,
                                            std::move(request), params));
    return {response.status, std::string(response.body_bytes())};
  }
  Answer create(const std::string& caller, const std::string& body) {
    return call(launcher::api_create_user, caller, body);
  }
  Answer update(const std::string& caller, const std::string& target, const std::string& body) {
    return call(launcher::api_update_user, caller, body, target);
  }
  Answer remove(const std::string& caller, const std::string& target) {
    return call(launcher::api_delete_user, caller, std::nullopt, target);
  }

  test_support::TempDir root_;
  net::Runtime runtime_;
  launcher::StatePtr state_ = std::make_shared<launcher::LauncherState>(launcher::LauncherState{root_.path(), 0});
};

TEST_F(LauncherUsers, ListShowsEveryAccountWithoutSecrets) {
  const Answer listed = call(launcher::api_list_users, "ada");
  ASSERT_EQ(listed.status, 200);
  const common::Json expected = common::Json::parse(R"([
    {"username":"sam","role":"superAdmin","approver":false,"auth_source":"local"},
    {"username":"sol","role":"superAdmin","approver":false,"auth_source":"sso"},
    {"username":"ada","role":"admin","approver":false,"projects":["shop"],"auth_source":"local"},
    {"username":"vic","role":"viewer","approver":false,"projects":[],"workflows":["w1"],"auth_source":"local"},
    {"username":"ed","role":"executor","approver":true,"projects":["shop","other"],"workflows":["w2"],"auth_source":"local"}
  ])");
  EXPECT_EQ(listed.json(), expected);
  EXPECT_EQ(listed.body.find("stored-"), std::string::npos);
}

TEST_F(LauncherUsers, GatesComeAfterTheBodyAndBeforeAnyWork) {
  const std::string before = settings_text();
  for (Handler h : {LauncherRoute::erase(launcher::api_list_users), LauncherRoute::erase(launcher::api_create_user),
                    LauncherRoute::erase(launcher::api_update_user), LauncherRoute::erase(launcher::api_delete_user)}) {
    const std::optional<std::string> body =
        (h == LauncherRoute::erase(launcher::api_list_users) || h == LauncherRoute::erase(launcher::api_delete_user))
            ? std::nullopt
            : std::optional<std::string>(R"({"username":"new","password":"p","role":"viewer"})");
    const Answer anonymous = call(h, "", body, "vic");
    EXPECT_EQ(anonymous.status, 401);
    EXPECT_EQ(anonymous.json(), error("Unauthorized"));
    const Answer viewer = call(h, "vic", body, "ed");
    EXPECT_EQ(viewer.status, 403);
    EXPECT_EQ(viewer.json(), error("Admin only."));
    const Answer executor = call(h, "ed", body, "vic");
    EXPECT_EQ(executor.status, 403);
  }
  // A body error is answered even without a session.
  for (Handler h : {LauncherRoute::erase(launcher::api_create_user), LauncherRoute::erase(launcher::api_update_user)}) {
    const Answer scalar = call(h, "", "\"text\"", "vic");
    EXPECT_EQ(scalar.status, 400);
    EXPECT_EQ(scalar.json(), error("The request body must be a JSON object."));
    EXPECT_EQ(call(h, "", "{\"username\":", "vic").status, 400);
  }
  EXPECT_EQ(settings_text(), before);
}

TEST_F(LauncherUsers, CreateRefusalsInTheirOrder) {
  std::string wide;  // 257 characters of two bytes each
  for (int i = 0; i < 257; ++i) wide += "\xC3\xA9";
  struct Case {
    std::string caller, body;
    int status;
    std::string message;
  };
  const Case cases[] = {
      {"ada", R"({"username":" \u00a0 ","password":"","role":"bogus","projects":5})", 400, "Username is required."},
      {"ada", R"({"username":")" + wide + R"(","password":"","role":"bogus"})", 400,
       "A username is at most 256 characters."},
      {"ada", R"({"username":"new","password":"","role":"bogus","projects":5})", 400, "Password is required."},
      {"ada", R"({"username":"new","password":"p","role":"Viewer","projects":5})", 400,
       "Role must be superAdmin, admin, executor, or viewer."},
      {"ada", R"({"username":"new","password":"p","role":"viewer","projects":["shop",1]})", 400,
       "Projects must be a list of project names."},
      {"ada", R"({"username":"sam","password":"p","role":"superAdmin","projects":["other"]})", 403,
       "Only a superAdmin can create another superAdmin."},
      {"ada", R"({"username":"sam","password":"p","role":"viewer","projects":["shop","other"]})", 403,
       "You can only grant projects you have access to."},
      {"ada", R"({"username":" sam ","password":"p","role":"viewer","projects":["shop"]})", 409,
       "Username already exists."},
      {"sam", R"({"username":"ada","password":"p","role":"viewer","projects":["anywhere"]})", 409,
       "Username already exists."},
  };
  const std::string before = settings_text();
  for (const Case& c : cases) {
    const Answer a = create(c.caller, c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.json(), simple(false, c.message)) << c.body;
  }
  EXPECT_EQ(settings_text(), before);
}

TEST_F(LauncherUsers, CreateStoresTheAssembledAccount) {
  const Answer created =
      create("sam", R"({"username":"  Zoe\t","password":" pw ","role":"viewer","approver":true,"workflows":["w1"]})");
  EXPECT_EQ(created.status, 201);
  EXPECT_EQ(created.json(), simple(true, "User created."));
  const auto zoe = stored("Zoe");
  ASSERT_TRUE(zoe);
  EXPECT_TRUE(common::verify_password(" pw ", zoe->password));
  EXPECT_FALSE(common::verify_password("pw", zoe->password));
  EXPECT_EQ(zoe->role, "viewer");
  EXPECT_FALSE(zoe->approver);
  EXPECT_EQ(zoe->projects, Names{});
  EXPECT_FALSE(zoe->workflows);
  EXPECT_FALSE(zoe->git_credentials);  // no remembered credentials: no map, no key in the file
  EXPECT_EQ(zoe->auth_source, "local");
  ASSERT_TRUE(zoe->session_stamp);
  EXPECT_EQ(zoe->session_stamp->size(), 32u);
  EXPECT_EQ(users().back().username, "Zoe");

  // Names are compared byte for byte: another letter case is another account.
  EXPECT_EQ(create("sam", R"({"username":"Zoe","password":"p","role":"viewer"})").status, 409);
  EXPECT_EQ(create("sam", R"({"username":"zoe","password":"p","role":"viewer"})").status, 201);
  // A superAdmin never carries a project list, even when one is sent.
  EXPECT_EQ(create("sam", R"({"username":"root2","password":"p","role":"superAdmin","projects":["a"]})").status, 201);
  EXPECT_FALSE(stored("root2")->projects);
  // An admin grants its own projects; 256 characters is the longest name.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(create("ada", R"({"username":")" + wide + R"(","password":"p","role":"admin","projects":["shop"]})").status,
            201);
  EXPECT_EQ(stored(wide)->projects, Names{"shop"});
}

TEST_F(LauncherUsers, UpdateRulesInTheirOrder) {
  struct Case {
    std::string caller, target, body;
    int status;
    std::string message;
  };
  const Case refusals[] = {
      {"sam", "vic", R"({"role":"","projects":5,"password":"x"})", 400,
       "Role must be superAdmin, admin, executor, or viewer."},
      {"sam", "vic", R"({"projects":"shop","password":"x"})", 400, "Projects must be a list of project names."},
      {"sam", "sam", R"({"password":"x"})", 403,
       "Change your own password under Change password; it asks for the current one."},
      {"ada", "ada", R"({"password":"x","role":"viewer"})", 403,
       "Change your own password under Change password; it asks for the current one."},
      {"ada", "ghost", R"({"role":"superAdmin"})", 404, "User not found."},
      {"ada", "Vic", R"({})", 404, "User not found."},
      {"ada", "vic", R"({"role":"superAdmin"})", 403, "Only a superAdmin can modify a superAdmin."},
      {"ada", "sam", R"({"role":"admin"})", 403, "Only a superAdmin can modify a superAdmin."},
      {"ada", "ed", R"({"password":"new","projects":["other"]})", 403,
       "Only a superAdmin can reset an approver's password."},
      {"ada", "ada", R"({"role":"viewer","projects":["other"]})", 403, "You cannot change your own role or projects."},
      {"ada", "ada", R"({"projects":[]})", 403, "You cannot change your own role or projects."},
      {"ada", "vic", R"({"projects":["shop","other"]})", 403, "You can only grant projects you have access to."},
      {"ada", "ed", R"({"projects":["shop","other"]})", 403, "You can only grant projects you have access to."},
      {"sam", "sam", R"({"role":"admin"})", 409,
       "At least one superAdmin must keep a local password (break-glass). Change blocked."},
  };
  const std::string before = settings_text();
  for (const Case& c : refusals) {
    const Answer a = update(c.caller, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.caller << " " << c.target << " " << c.body;
    EXPECT_EQ(a.json(), simple(false, c.message)) << c.caller << " " << c.target << " " << c.body;
  }
  EXPECT_EQ(settings_text(), before);

  // An empty body only normalises: an absent project list becomes [], the rest stays.
  const Answer normalised = update("ada", "vic", "");
  EXPECT_EQ(normalised.status, 200);
  EXPECT_EQ(normalised.json(), simple(true, "User updated."));
  EXPECT_EQ(stored("vic")->projects, Names{});
  EXPECT_EQ(stored("vic")->workflows, Names{"w1"});
  EXPECT_EQ(stored("vic")->password, "stored-vic");
  // An admin may restate its own role and projects, and grant its own projects.
  EXPECT_EQ(update("ada", "ada", R"({"role":"admin","projects":["shop"]})").status, 200);
  EXPECT_EQ(update("ada", "vic", R"({"projects":["shop"]})").status, 200);
  EXPECT_EQ(stored("vic")->projects, Names{"shop"});
  // A superAdmin is not limited to any list; an "admin" role drops the workflow list.
  EXPECT_EQ(update("sam", "ed", R"({"role":"admin","projects":["elsewhere"],"approver":false,"workflows":[]})").status,
            200);
  const auto ed = stored("ed");
  EXPECT_EQ(ed->role, "admin");
  EXPECT_EQ(ed->projects, Names{"elsewhere"});
  EXPECT_FALSE(ed->workflows);
  EXPECT_TRUE(ed->approver);
  // Promotion to superAdmin removes both lists.
  EXPECT_EQ(update("sam", "vic", R"({"role":"superAdmin","projects":["shop"]})").status, 200);
  EXPECT_FALSE(stored("vic")->projects);
  EXPECT_FALSE(stored("vic")->workflows);
  // With a second local superAdmin (vic has a password) sam may step down.
  EXPECT_EQ(update("sam", "sam", R"({"role":"viewer"})").status, 200);
  EXPECT_EQ(stored("sam")->projects, Names{});
}

TEST_F(LauncherUsers, PasswordResetEndsSessionsAndForgetsFailures) {
  const std::string old_token = token("vic");
  exhaust_password_tries("vic");
  ASSERT_FALSE(tries_left("vic"));

  // An empty password changes nothing about the password or the sessions.
  EXPECT_EQ(update("ada", "vic", R"({"password":""})").status, 200);
  EXPECT_EQ(stored("vic")->password, "stored-vic");
  EXPECT_FALSE(stored("vic")->session_stamp);

  EXPECT_EQ(update("ada", "vic", R"({"password":"fresh"})").status, 200);
  const auto vic = stored("vic");
  EXPECT_TRUE(common::verify_password("fresh", vic->password));
  ASSERT_TRUE(vic->session_stamp);
  net::Headers stale;
  stale.add("Cookie", "token=" + old_token);
  EXPECT_FALSE(launcher::current_user(*state_, stale));
  EXPECT_TRUE(tries_left("vic"));

  // A single-sign-on account may get a password; it stays a single-sign-on account.
  EXPECT_EQ(update("sam", "sol", R"({"password":"pw"})").status, 200);
  EXPECT_EQ(stored("sol")->auth_source, "sso");
}

TEST_F(LauncherUsers, DeleteRules) {
  const std::string before = settings_text();
  struct Case {
    std::string caller, target;
    int status;
    std::string message;
  };
  const Case refusals[] = {
      {"ada", "ada", 400, "Cannot delete yourself."},
      {"sam", "ghost", 404, "User not found."},
      {"ada", "sam", 403, "Only a superAdmin can delete a superAdmin."},
      {"ada", "sol", 403, "Only a superAdmin can delete a superAdmin."},
      {"sol", "sam", 409, "At least one superAdmin must keep a local password (break-glass). Deletion blocked."},
  };
  for (const Case& c : refusals) {
    const Answer a = remove(c.caller, c.target);
    EXPECT_EQ(a.status, c.status) << c.caller << " " << c.target;
    EXPECT_EQ(a.json(), simple(false, c.message)) << c.caller << " " << c.target;
  }
  EXPECT_EQ(settings_text(), before);

  exhaust_password_tries("ed");
  const Answer deleted = remove("ada", "ed");
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.json(), simple(true, "User deleted."));
  EXPECT_FALSE(stored("ed"));
  EXPECT_EQ(users().size(), 4u);
  EXPECT_TRUE(tries_left("ed"));
  // The path segment arrives percent-encoded.
  EXPECT_EQ(remove("sam", "v%69c").status, 200);
  EXPECT_FALSE(stored("vic"));
}

TEST_F(LauncherUsers, RefusedSaveChangesNothing) {
  const std::string before = settings_text();
  test_support::FullDisk disk(test_support::DiskKind::kSeam, root_.path());
  disk.fill();
  exhaust_password_tries("vic");
  const Answer answers[] = {
      create("sam", R"({"username":"new","password":"p","role":"viewer"})"),
      update("sam", "vic", R"({"password":"fresh"})"),
      remove("sam", "vic"),
  };
  for (const Answer& a : answers) {
    EXPECT_EQ(a.status, 500) << a.body;
    EXPECT_EQ(a.json()["success"], false);
    const std::string message = a.json()["message"];
    EXPECT_TRUE(message.starts_with("settings.json could not be written; nothing was saved: ")) << a.body;
  }
  disk.free();
  EXPECT_EQ(settings_text(), before);
  EXPECT_FALSE(tries_left("vic"));
}

}  // namespace
