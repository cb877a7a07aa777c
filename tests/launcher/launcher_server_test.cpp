// The launcher's own routes through its whole application: password sign-in with its two
// limits and the break-glass rule of the "sso" mode, logout, the current user, the own
// password change, mode and health, the body reader in front of every session check, and
// the 404 pages.
#include <gtest/gtest.h>

#include <string>

#include "common/build_info.h"
#include "common/password.h"
#include "config/settings.h"
#include "support/launcher_app.h"

namespace {

using test_support::LauncherApp;
using test_support::token_cookie;
using test_support::user_with;
using Call = LauncherApp::Call;

// The full body of a refused sign-in. It is the same for a wrong password, an unknown name and a
// single sign-on account, so the answer does not tell which of them it was. It is compared as
// text, so the order of the keys counts too.
constexpr const char* kInvalid = R"({"success":false,"token":null,"user":null,"error":"Invalid credentials."})";

// Joins the texts without JSON escaping, so neither value may hold a quote, a backslash or a
// control character. For "a" and "b" the result is {"username":"a","password":"b"}.
std::string login_body(const std::string& user, const std::string& password) {
  return R"({"username":")" + user + R"(","password":")" + password + R"("})";
}

// GoogleTest builds a new fixture object for each test, so every TEST_F here starts with its own
// LauncherApp and the same set of accounts.
class LauncherServer : public ::testing::Test {
 protected:
  static config::RunnerConfig accounts(std::optional<std::string> mode = std::nullopt) {
    config::RunnerConfig cfg;
    cfg.users = {user_with("sam", "superAdmin", common::hash_password("sam-pw")),
                 user_with("ada", "admin", common::hash_password("ada-pw")),
                 user_with("bob", "viewer", test_support::bcrypt_hash("bob-pw")),
                 user_with("tia", "executor", common::hash_password("tia-pw")),
                 user_with("sid", "admin", common::hash_password("sid-pw"))};
    // back() is sid, so sid has to stay last in the list above. It keeps a real password hash on
    // purpose: its refusal then comes from the account's source and not from a password that does
    // not match.
    cfg.users.back().auth_source = "sso";
    if (mode) cfg.auth_mode = common::Word<config::AuthMode>(*mode);
    return cfg;
  }

  // from is the client address that the per-address limit counts by. Tests that are not about this
  // limit pass a new address for each sign-in, so that their tries do not add up.
  net::Response login(const std::string& user, const std::string& password, const std::string& from) {
    return app.call({.method = "POST", .path = "/api/auth/login", .body = login_body(user, password), .from = from});
  }
  net::Response me(const std::string& token) {
    return app.call({.path = "/api/auth/me", .headers = {{"Cookie", "token=" + token}}});
  }

  LauncherApp app{accounts()};
};

TEST_F(LauncherServer, SignInIssuesTheSessionAndRefusesWhatDoesNotSignIn) {
  const auto ok = login("sam", "sam-pw", "192.0.2.10");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string token = token_cookie(ok);
  ASSERT_FALSE(token.empty());
  // The token in the body must be the very one in the cookie, since it was read from the
  // Set-Cookie header above.
  EXPECT_EQ(
      ok.body,
      R"({"success":true,"token":")" + token +
          R"(","user":{"username":"sam","role":"superAdmin","approver":false,"auth_source":"local"},"error":null})");
  // HttpOnly keeps the cookie away from page scripts, and Max-Age is 3600 seconds, one hour.
  // Logout repeats the same attributes with Max-Age=0.
  EXPECT_EQ(ok.headers.get("set-cookie"), "token=" + token + "; HttpOnly; SameSite=Lax; Path=/; Max-Age=3600");
  const auto who = me(token);
  EXPECT_EQ(who.status, 200);
  EXPECT_EQ(who.body, R"({"username":"sam","role":"superAdmin","approver":false,"auth_source":"local"})");

  // The other accounts are stored with common::hash_password; bob shows that a bcrypt hash is
  // accepted beside that format.
  const auto bcrypt = login("bob", "bob-pw", "192.0.2.11");
  EXPECT_TRUE(bcrypt.body.starts_with(R"({"success":true,)")) << "a bcrypt-stored account signs in: " << bcrypt.body;

  struct Case {
    const char* what;
    std::string body;
  };
  // Names are matched with their case, so "Sam" is unknown. The empty array passes the body reader
  // and is refused as credentials, unlike the JSON string in the next test, which the reader stops
  // with 400.
  const Case refused[] = {
      {"wrong password", login_body("sam", "nope")},
      {"unknown name", login_body("nobody", "x")},
      {"single sign-on account of that name", login_body("sid", "sid-pw")},
      {"name differing in case", login_body("Sam", "sam-pw")},
      {"values that are not texts", R"({"username":["sam"],"password":{"a":1}})"},
      {"an empty array", "[]"},
      {"no body at all", ""},
  };
  int n = 20;
  for (const Case& c : refused) {
    Call call{.method = "POST", .path = "/api/auth/login", .from = "192.0.2." + std::to_string(n++)};
    // For the empty case the body stays unset, so the request is made without one.
    if (!c.body.empty()) call.body = c.body;
    const auto r = app.call(call);
    // A refused sign-in is still a 200. The failure shows only in the body and in the missing
    // cookie.
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, kInvalid) << c.what;
    EXPECT_FALSE(r.headers.has("set-cookie")) << c.what;
  }
}

TEST_F(LauncherServer, TheSixthTryFromOneAddressWaitsAndASuccessClearsTheAddress) {
  const std::string a = "198.51.100.7";
  // A body the reader refuses is not a try.
  const auto string_body = app.call({.method = "POST", .path = "/api/auth/login", .body = R"("sam")", .from = a});
  EXPECT_EQ(string_body.status, 400);
  EXPECT_EQ(string_body.body, R"({"error":"The request body must be a JSON object."})");
  // Four failures and the good sign-in below make five tries, the most one address gets. If the
  // 400 above had counted, the good one would be the sixth and answer 429.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(login("nobody", "x", a).body, kInvalid) << i;
  ASSERT_EQ(login("sam", "sam-pw", a).status, 200) << "the fifth try signs in and clears the window";
  // Five more failures are answered only because the success emptied the window; otherwise the
  // first of them would already be refused.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(login("nobody", "x", a).body, kInvalid) << i;
  // The password is right, so the 429 shows that the limit wins over correct credentials.
  const auto sixth = login("sam", "sam-pw", a);
  ASSERT_EQ(sixth.status, 429);
  // The message repeats the header's number, so the text is read once and built into the expected
  // body, which makes the two agree whatever the wait is.
  const std::string wait(*sixth.headers.get("retry-after"));
  // The seconds left of the window, rounded up; each try before took its hash work.
  EXPECT_GE(std::stoi(wait), 1) << wait;
  EXPECT_LE(std::stoi(wait), 60) << wait;
  EXPECT_EQ(sixth.body, R"({"success":false,"token":null,"user":null,"error":"Too many login attempts. Try again in )" +
                            wait + R"(s."})");
  EXPECT_EQ(login("sam", "sam-pw", "198.51.100.8").status, 200) << "another address is not limited";
}

TEST_F(LauncherServer, ThirtyWrongPasswordsForOneNameRefuseTheThirtyFirstEvenWhenRight) {
  // Names over 256 characters are refused before the per-name count: 31 of them all answer.
  const std::string long_name(257, 'x');
  // i / 5 + 1 gives each address five tries: i from 0 to 4 uses .1, 5 to 9 uses .2 and 30 uses .7.
  // No address reaches a sixth try, so the per-address limit stays out of the way.
  for (int i = 0; i < 31; ++i) {
    ASSERT_EQ(login(long_name, "x", "203.0.113." + std::to_string(i / 5 + 1)).body, kInvalid) << i;
  }
  // The same spreading over .101 to .106. These 30 wrong passwords use up what the name tia is
  // allowed, without any address being refused.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(login("tia", "nope", "203.0.113." + std::to_string(i / 5 + 101)).body, kInvalid) << i;
  }
  // An address not used before and the right password leave the count for the name as the only
  // reason to refuse.
  const auto refused = login("tia", "tia-pw", "203.0.113.200");
  EXPECT_EQ(refused.status, 429);
  // Unlike the per-address limit, this one gives the wait only in its message and sends no
  // Retry-After header.
  EXPECT_FALSE(refused.headers.has("retry-after"));
  EXPECT_TRUE(refused.body.starts_with(
      R"({"success":false,"token":null,"user":null,"error":"Too many wrong passwords. Try again in )"))
      << refused.body;
  // Sent from the address that was just refused, so the block belongs to the name tia and not to
  // the address.
  EXPECT_EQ(login("sam", "sam-pw", "203.0.113.200").status, 200) << "other names are not limited";
}

// A plain TEST, because the mode and the accounts have to be in the settings the app is built from
// and the fixture always starts with accounts().
TEST(LauncherSsoMode, OnlyLocalSuperAdminsSignInWithAPassword) {
  config::RunnerConfig cfg;
  cfg.users = {user_with("root", "superAdmin", common::hash_password("root-pw")),
               user_with("ava", "admin", common::hash_password("ava-pw"))};
  cfg.auth_mode = common::Word<config::AuthMode>("sso");
  LauncherApp app(cfg);
  const auto call = [&](const std::string& user, const std::string& pw, const std::string& from) {
    return app.call({.method = "POST", .path = "/api/auth/login", .body = login_body(user, pw), .from = from});
  };
  EXPECT_TRUE(call("root", "root-pw", "192.0.2.50").body.starts_with(R"({"success":true,)"));
  // ava's password is right, yet the answer is the usual refusal and does not mention the mode.
  EXPECT_EQ(call("ava", "ava-pw", "192.0.2.51").body, kInvalid);
  // The same account signs in once the mode allows local passwords.
  cfg.auth_mode = common::Word<config::AuthMode>("both");
  // Saved under the root of the running app, which is not rebuilt. The next sign-in must follow
  // the new mode, so a mode remembered from the start would fail here.
  ASSERT_TRUE(config::settings().save_runner_config(app.root(), cfg).ok());
  EXPECT_TRUE(call("ava", "ava-pw", "192.0.2.52").body.starts_with(R"({"success":true,)"));
}

TEST_F(LauncherServer, LogoutClearsTheCookieAndEndsTheSession) {
  const std::string token = token_cookie(login("sam", "sam-pw", "192.0.2.60"));
  // Shows that the token works first, so that the 401 after logout can only come from the logout.
  ASSERT_EQ(me(token).status, 200);
  const auto out = app.call({.method = "POST", .path = "/api/auth/logout", .headers = {{"Cookie", "token=" + token}}});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "OK");
  EXPECT_EQ(out.headers.get("content-type"), "text/plain; charset=utf-8");
  // An empty value with Max-Age=0 makes the browser drop the cookie. Path=/ must equal that of the
  // sign-in cookie, or the browser would treat it as a different one.
  EXPECT_EQ(out.headers.get("set-cookie"), "token=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0");
  // The old token is sent again by hand, so this shows that the session ended on the server and
  // not merely in the browser.
  EXPECT_EQ(me(token).status, 401);
  // Logout needs no session: without a cookie it still answers 200 and clears.
  const auto anonymous = app.call({.method = "POST", .path = "/api/auth/logout"});
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(anonymous.headers.get("set-cookie"), "token=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0");
}

TEST_F(LauncherServer, MeWithoutAValidSessionIsUnauthorized) {
  // The empty text stands for a request without a Cookie header, "garbage" for a token that was
  // not issued. Both get the same answer.
  for (const std::string& token : {std::string(), std::string("garbage")}) {
    Call call{.path = "/api/auth/me"};
    if (!token.empty()) call.headers = {{"Cookie", "token=" + token}};
    const auto r = app.call(call);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"error":"Unauthorized"})");
  }
  auto cfg = app.settings();
  // Taken while ada still exists. The cookie then stays the same and only the account goes, so the
  // 401 below comes from its removal.
  const auto cookie = app.cookie("ada");
  std::erase_if(cfg.users, [](const config::User& u) { return u.username == "ada"; });
  ASSERT_TRUE(config::settings().save_runner_config(app.root(), cfg).ok());
  EXPECT_EQ(app.call({.path = "/api/auth/me", .headers = {cookie}}).status, 401) << "a deleted account";
}

// ada holds two sessions, token and other. The change is made with token, and afterwards neither
// of them is valid; only the token from the answer is.
TEST_F(LauncherServer, OwnPasswordChangeKeepsTheCallerAndEndsOtherSessions) {
  const std::string token = token_cookie(login("ada", "ada-pw", "192.0.2.70"));
  const std::string other = token_cookie(login("ada", "ada-pw", "192.0.2.71"));
  // An empty with sends no cookie at all, which is the anonymous case.
  const auto change = [&](const std::string& body, const std::string& with) {
    Call call{.method = "POST", .path = "/api/auth/change-password", .body = body};
    if (!with.empty()) call.headers = {{"Cookie", "token=" + with}};
    return app.call(call);
  };
  const auto anonymous = change(R"({"old_password":"ada-pw","new_password":"n"})", "");
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body, R"({"error":"Unauthorized"})");
  // A wrong current password is a 200 with success false, while an empty new password is a 400.
  // Callers must look at the body as well as the status.
  const auto wrong = change(R"({"old_password":"nope","new_password":"n"})", token);
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body, R"({"success":false,"message":"Wrong current password."})");
  const auto empty = change(R"({"old_password":"ada-pw","new_password":""})", token);
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"success":false,"message":"A new password is required."})");

  // Uses the same token and old password again, so it also shows that the two refusals above
  // changed neither the session nor the password.
  const auto done = change(R"({"old_password":"ada-pw","new_password":"fresh-pw"})", token);
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"success":true,"message":"Password changed."})");
  // The caller stays signed in only through this new cookie. A client that kept using the old
  // token would get 401.
  const std::string renewed = token_cookie(done);
  ASSERT_FALSE(renewed.empty());
  EXPECT_EQ(me(renewed).status, 200);
  EXPECT_EQ(me(token).status, 401);
  EXPECT_EQ(me(other).status, 401);
  // Both sign-ins use addresses of their own. The new password works at once, and the old one is
  // refused like any wrong password.
  EXPECT_TRUE(login("ada", "fresh-pw", "192.0.2.72").body.starts_with(R"({"success":true,)"));
  EXPECT_EQ(login("ada", "ada-pw", "192.0.2.73").body, kInvalid);

  // A single sign-on account cannot change a password it does not have.
  const auto sso = change(R"({"old_password":"sid-pw","new_password":"n"})",
                          app.cookie("sid").second.substr(std::string("token=").size()));
  EXPECT_EQ(sso.status, 400);
  EXPECT_EQ(
      sso.body,
      R"({"success":false,"message":"Your password is managed by your identity provider (SSO). Change it there."})");
}

TEST_F(LauncherServer, ModeAndHealthNameTheBuild) {
  const std::string commit(common::commit());
  const std::string version = common::full_version();
  const auto mode = app.call({.path = "/api/mode"});
  EXPECT_EQ(mode.status, 200);
  // Compared as text, so the keys must come in this order: commit, mode, version.
  EXPECT_EQ(mode.body, R"({"commit":")" + commit + R"(","mode":"launcher","version":")" + version + R"("})");
  // The full version is the plain version, a plus sign and the commit, which ties the three values
  // together.
  EXPECT_EQ(version, std::string(common::version()) + "+" + commit);
  const auto health = app.call({.path = "/api/health"});
  EXPECT_EQ(health.body, R"({"commit":")" + commit + R"(","ok":true,"uptime_s":0,"version":")" + version + R"("})");
  const auto shell = app.call({.path = "/"});
  EXPECT_EQ(shell.status, 200);
  EXPECT_EQ(shell.headers.get("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(shell.body.find("<div id=\"root\">"), std::string::npos) << shell.body;
}

TEST_F(LauncherServer, BodiesAreJudgedBeforeTheSessionUnderTheLauncherLimit) {
  // No call here sends a cookie. A 401 therefore means that the body passed the reader and reached
  // the session check, and any other status was given before it.
  const auto change = [&](std::string body, std::optional<std::string> type = std::nullopt) {
    return app.call({.method = "POST",
                     .path = "/api/auth/change-password",
                     .body = std::move(body),
                     .content_type = std::move(type)});
  };
  const auto text = change(R"("abc")");
  EXPECT_EQ(text.status, 400);
  EXPECT_EQ(text.body, R"({"error":"The request body must be a JSON object."})");
  EXPECT_EQ(change("{bad").status, 400);
  EXPECT_EQ(change("{}", "application/json; charset=latin1").status, 415);
  // 200000 bytes pass the launcher's limit (a dashboard stops at 102400) and reach the
  // session check; beyond 262144 the reader refuses.
  const std::string big = R"({"old_password":")" + std::string(200000 - 38, 'a') + R"(","new_password":"x"})";
  ASSERT_EQ(big.size(), 200000u);
  EXPECT_EQ(change(big).status, 401);
  // The letters alone fill the limit of 262144, and the 19 bytes around them push the body to
  // 262163.
  const auto huge = change(R"({"old_password":")" + std::string(262144, 'a') + R"("})");
  EXPECT_EQ(huge.status, 413);
  EXPECT_EQ(huge.body, R"({"error":"request entity too large"})");
}

TEST_F(LauncherServer, UnknownPathsAndMethodsAnswerTheNotFoundPage) {
  struct Case {
    std::string method, path;
  };
  // A known path with the wrong method, such as DELETE on /api/auth/me, gets the same 404 page as
  // an unknown path, not a 405.
  for (const Case& c : {Case{"GET", "/api/launcher/unknown"}, Case{"DELETE", "/api/auth/me"},
                        Case{"GET", "/api/auth/login"}, Case{"OPTIONS", "/no/such/path"}, Case{"GET", "/login"}}) {
    const auto r = app.call({.method = c.method, .path = c.path});
    EXPECT_EQ(r.status, 404) << c.method << " " << c.path;
    EXPECT_NE(r.body.find("Cannot " + c.method + " " + c.path), std::string::npos) << r.body;
  }
  // OPTIONS on an existing route answers with its methods, and HEAD is listed beside GET. On an
  // unknown path it was a 404 in the loop above.
  const auto options = app.call({.method = "OPTIONS", .path = "/api/launcher/ssh-key"});
  EXPECT_EQ(options.status, 200);
  EXPECT_EQ(options.headers.get("allow"), "GET, HEAD, POST");
  EXPECT_EQ(app.call({.path = "/api/auth/methods"}).status, 200) << "the single sign-on routes are merged in";
}

}  // namespace
