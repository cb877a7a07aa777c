// Password sign-in against the built server on 127.0.0.1: the session cookie, the limits
// per client address and per user name, the current user, logout ending the session on
// the server, and the own password change.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/password.h"
#include "net/http_test_support.h"
#include "support/accounts.h"
#include "support/instance.h"

namespace {

using test_support::account;
using test_support::curl;
using test_support::HttpAnswer;
using test_support::Instance;
using test_support::ServerProcess;

// Stores the text as given, so the caller decides whether the account has a hash or a plain
// password.
config::User with_password(config::User u, std::string stored) {
  u.password = std::move(stored);
  return u;
}

// The extra arguments are further curl options, mostly headers, and go in before the address. A
// body must not begin with '@', because curl would read it as a file name.
HttpAnswer post(const ServerProcess& server, const std::string& path, const std::string& body,
                std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(server.url(path));
  return curl(args);
}

// Nothing is escaped, so a quote or backslash in either argument would break the JSON.
std::string login_body(const std::string& user, const std::string& password) {
  return R"({"username":")" + user + R"(","password":")" + password + R"("})";
}

// Returns the full lines with their attributes, since the tests also check HttpOnly, SameSite and
// Max-Age.
std::vector<std::string> set_cookies(const HttpAnswer& a) {
  std::vector<std::string> out;
  for (const auto& [name, value] : a.header_lines) {
    if (name == "set-cookie") out.push_back(value);
  }
  return out;
}

// The value of the token cookie a response set.
std::string token_of(const HttpAnswer& a) {
  for (const std::string& c : set_cookies(a)) {
    // Skips the 6 characters of "token=" and stops before the ';'. A cleared cookie gives an empty
    // string, the same as no cookie at all, so callers that need a token check for that.
    if (c.starts_with("token=")) return c.substr(6, c.find(';') - 6);
  }
  return {};
}

// The accounts are chosen so that each reaches another branch of the sign-in. Their order matters:
// one test reads pat's entry as users[1].
class SignIn : public ::testing::Test {
 protected:
  // pat has a password in plain text, to see it converted. vera may only enter a project this
  // server does not serve. sid has a valid hash, so only the mark as an SSO account can be what
  // refuses her.
  void SetUp() override {
    config::RunnerConfig cfg;
    cfg.projects = {{.name = "shop", .path = inst.path().string(), .port = 1}};
    cfg.users = {
        with_password(account("ann", "superAdmin"), common::hash_password("ann-pw")),
        with_password(account("pat", "executor", std::vector<std::string>{"shop"}), "plain-pw"),
        with_password(account("vera", "viewer", std::vector<std::string>{"other"}), common::hash_password("v")),
        with_password(account("sid", "admin"), common::hash_password("s"))};
    cfg.users.back().auth_source = "sso";
    inst.save(cfg);
    server = std::make_unique<ServerProcess>(inst.path(), inst.serve_args());
    ASSERT_NE(server->port(), 0) << server->startup();
  }
  HttpAnswer login(const std::string& user, const std::string& password, std::vector<std::string> extra = {}) {
    return post(*server, "/api/auth/login", login_body(user, password), std::move(extra));
  }
  HttpAnswer me(const std::string& token) {
    return curl({"-H", "Cookie: token=" + token, server->url("/api/auth/me")});
  }

  // Declared before the server so that it is destroyed after it: the folder must outlast the
  // process that uses it.
  Instance inst;
  std::unique_ptr<ServerProcess> server;
};

// The same text for a wrong password, an unknown name and an SSO account, so the answer does not
// reveal which names exist.
constexpr const char* kInvalid = R"({"success":false,"token":null,"user":null,"error":"Invalid credentials."})";

TEST_F(SignIn, SetsTheSessionCookieAndRefusesWhatDoesNotSignIn) {
  const auto ok = login("ann", "ann-pw");
  ASSERT_EQ(ok.status, 200) << ok.body;
  const std::string token = token_of(ok);
  ASSERT_FALSE(token.empty());
  // Max-Age=3600 is the default session length of 60 minutes, in seconds.
  EXPECT_EQ(set_cookies(ok),
            std::vector<std::string>{"token=" + token + "; HttpOnly; SameSite=Lax; Path=/; Max-Age=3600"});
  EXPECT_EQ(
      ok.body,
      R"({"success":true,"token":")" + token +
          R"(","user":{"username":"ann","role":"superAdmin","approver":false,"auth_source":"local"},"error":null})");
  EXPECT_EQ(me(token).body, R"({"username":"ann","role":"superAdmin","approver":false,"auth_source":"local"})");

  struct Case {
    const char* what;
    std::string body;
    std::string answer;
  };
  const Case cases[] = {
      {"wrong password", login_body("ann", "nope"), kInvalid},
      {"unknown account", login_body("nobody", "x"), kInvalid},
      {"account that signs in only through SSO", login_body("sid", "s"), kInvalid},
      {"values that are not strings", R"({"username":5,"password":true})", kInvalid},
      {"name of 257 characters", login_body(std::string(257, 'a'), "x"), kInvalid},
      {"right password outside the project whitelist", login_body("vera", "v"),
       R"({"success":false,"token":null,"user":null,"error":"No access to this project."})"},
  };
  for (const Case& c : cases) {
    // Each try from its own forwarded address, so that the address limit stays out of the way.
    const auto r = post(*server, "/api/auth/login", c.body,
                        {"-H", std::string("X-Forwarded-For: 198.51.100.") + std::to_string(&c - cases + 1)});
    EXPECT_EQ(r.status, 200) << c.what;
    EXPECT_EQ(r.body, c.answer) << c.what;
    EXPECT_TRUE(set_cookies(r).empty()) << c.what;
  }
  EXPECT_EQ(post(*server, "/api/auth/login", "[1]").body, kInvalid) << "an array reads as an empty object";
  // A bare number is refused as a bad request, unlike the array above.
  EXPECT_EQ(post(*server, "/api/auth/login", "7", {"-H", "X-Forwarded-For: 198.51.100.50"}).status, 400);
}

TEST_F(SignIn, AStoredPlainTextPasswordIsReplacedByItsScryptForm) {
  ASSERT_EQ(login("pat", "plain-pw").status, 200);
  // users[1] is pat. The successful sign-in itself rewrites the stored password, with no step by
  // the user.
  const std::string stored = inst.load().users[1].password;
  EXPECT_TRUE(stored.starts_with("$scrypt$")) << stored;
  EXPECT_TRUE(common::verify_password("plain-pw", stored));
  // A second sign-in shows that the converted password is accepted by the server too, not just by
  // the check above.
  EXPECT_TRUE(login("pat", "plain-pw", {"-H", "X-Forwarded-For: 198.51.100.9"}).body.starts_with(R"({"success":true)"));
}

TEST_F(SignIn, LogoutClearsTheCookieAndEndsTheSessionOnTheServer) {
  const std::string token = token_of(login("ann", "ann-pw"));
  // A second token of the same account, which plays no part in the logout request below.
  const std::string other_browser = token_of(login("ann", "ann-pw"));
  ASSERT_EQ(me(other_browser).status, 200);
  const auto out = post(*server, "/api/auth/logout", "", {"-H", "Cookie: token=" + token});
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "OK");
  EXPECT_EQ(set_cookies(out), std::vector<std::string>{"token=; HttpOnly; SameSite=Lax; Path=/; Max-Age=0"});
  EXPECT_EQ(me(token).status, 401);
  EXPECT_EQ(me(token).body, R"({"error":"Unauthorized"})");
  EXPECT_EQ(me(other_browser).status, 401) << "every token of the account carried the old stamp";
  // Without a session there is nothing to end, but the answer is still a success and clears the
  // cookie.
  const auto anonymous = post(*server, "/api/auth/logout", "");
  EXPECT_EQ(anonymous.status, 200);
  EXPECT_EQ(set_cookies(anonymous).size(), 1u);
  // The account is not locked: a new sign-in gets a token with the current stamp.
  EXPECT_EQ(me(token_of(login("ann", "ann-pw"))).status, 200);
}

TEST_F(SignIn, TheSixthTryFromOneAddressWaitsAndASuccessResetsTheAddress) {
  const std::vector<std::string> from_a = {"-H", "X-Forwarded-For: 203.0.113.4"};
  // Four wrong tries and one success make five. Without the reset by the success, the first try of
  // the next loop would be the sixth and be refused.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(login("ann", "nope", from_a).status, 200);
  ASSERT_EQ(login("ann", "ann-pw", from_a).status, 200);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(login("ann", "nope", from_a).status, 200) << i;
  // The password is right, so only the limit on the address can refuse it.
  const auto refused = login("ann", "ann-pw", from_a);
  ASSERT_EQ(refused.status, 429);
  const std::string wait = refused.headers.at("retry-after");
  // Whole seconds left of the window that began with the first try, rounded up; the tries
  // before take a moment each (hash work), more on a loaded machine.
  EXPECT_GE(std::stoi(wait), 1) << wait;
  EXPECT_LE(std::stoi(wait), 60) << wait;
  // The number of seconds in the text has to be the one from the header.
  EXPECT_EQ(refused.body,
            R"({"success":false,"token":null,"user":null,"error":"Too many login attempts. Try again in )" + wait +
                R"(s."})");
  // Nine wrong passwords for ann so far are well under the limit per name, so a new address is
  // enough to get in.
  EXPECT_EQ(login("ann", "ann-pw", {"-H", "X-Forwarded-For: 203.0.113.5"}).status, 200) << "another address";
}

TEST_F(SignIn, ThirtyWrongPasswordsForOneNameRefuseTheNextTryEvenWhenRight) {
  for (int i = 0; i < 30; ++i) {
    const auto r = login("pat", "nope", {"-H", "X-Forwarded-For: 192.0.2." + std::to_string(i / 5 + 1)});
    ASSERT_EQ(r.status, 200) << i;
  }
  const auto refused = login("pat", "plain-pw", {"-H", "X-Forwarded-For: 192.0.2.100"});
  EXPECT_EQ(refused.status, 429);
  // Unlike the refusal by address, this one has no Retry-After header. Only the start of the body
  // is compared, because the time left varies.
  EXPECT_EQ(refused.headers.count("retry-after"), 0u);
  EXPECT_TRUE(refused.body.starts_with(
      R"({"success":false,"token":null,"user":null,"error":"Too many wrong passwords. Try again in )"))
      << refused.body;
  // Same address as the refused try, other name: the refusal belongs to pat and not to the
  // address.
  EXPECT_EQ(login("ann", "ann-pw", {"-H", "X-Forwarded-For: 192.0.2.100"}).status, 200)
      << "other names are not limited";
}

TEST_F(SignIn, OwnPasswordChangeEndsOtherSessionsAndKeepsTheCaller) {
  const std::string token = token_of(login("ann", "ann-pw"));
  const std::string other_browser = token_of(login("ann", "ann-pw"));
  const std::vector<std::string> as_ann = {"-H", "Cookie: token=" + token};
  const auto change = [&](const std::string& body) { return post(*server, "/api/auth/change-password", body, as_ann); };

  // A wrong current password is an ordinary answer with success false; an empty new one is a bad
  // request, even though the current password is right.
  auto wrong = change(R"({"old_password":"nope","new_password":"x"})");
  EXPECT_EQ(wrong.status, 200);
  EXPECT_EQ(wrong.body, R"({"success":false,"message":"Wrong current password."})");
  auto empty = change(R"({"old_password":"ann-pw","new_password":""})");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(empty.body, R"({"success":false,"message":"A new password is required."})");
  // Sent without the cookie: the right password alone does not replace a session.
  EXPECT_EQ(post(*server, "/api/auth/change-password", R"({"old_password":"ann-pw","new_password":"x"})").status, 401);

  // Three blanks are a valid password. Only the empty one is refused and nothing is trimmed, as
  // the sign-in at the end confirms.
  auto done = change(R"({"old_password":"ann-pw","new_password":"   "})");
  ASSERT_EQ(done.status, 200);
  EXPECT_EQ(done.body, R"({"success":true,"message":"Password changed."})");
  // The change ends the sessions that existed before, so the caller goes on with the new token
  // from this answer.
  const std::string fresh = token_of(done);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(me(fresh).status, 200);
  EXPECT_EQ(me(other_browser).status, 401);
  EXPECT_EQ(login("ann", "   ").status, 200);
}

// Changing the password has a limit on wrong guesses of its own, so a stolen session cannot be
// used to try out passwords without end.
TEST_F(SignIn, FiveWrongCurrentPasswordsRefuseTheSixthEvenWhenRight) {
  const std::vector<std::string> as_ann = {"-H", "Cookie: token=" + token_of(login("ann", "ann-pw"))};
  for (int i = 0; i < 5; ++i) {
    ASSERT_EQ(
        post(*server, "/api/auth/change-password", R"({"old_password":"nope","new_password":"x"})", as_ann).status,
        200);
  }
  // The token is still valid and the password right, so the refusal comes from the five failures
  // before it.
  const auto refused =
      post(*server, "/api/auth/change-password", R"({"old_password":"ann-pw","new_password":"x"})", as_ann);
  EXPECT_EQ(refused.status, 429);
  EXPECT_TRUE(refused.body.starts_with(R"({"success":false,"message":"Too many wrong passwords. Try again in )"))
      << refused.body;
}

}  // namespace
