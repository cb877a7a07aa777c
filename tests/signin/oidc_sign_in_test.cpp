// Single sign-on through a real OpenID Connect provider of our own on 127.0.0.1
// (tests/fixtures/oidc/provider.py, RSA key made by the openssl command line) against the
// built server: discovery, the redirect, the callback with RS256 verification, role and
// project mapping, provisioning in both modes, the refusals, logout, and the sign-in
// settings routes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/json.h"
#include "common/password.h"
#include "net/http_test_support.h"
#include "support/accounts.h"
#include "support/instance.h"
#include "support/oidc_provider.h"
#include "support/temp_dir.h"

namespace {

using common::Json;
using test_support::account;
using test_support::curl;
using test_support::HttpAnswer;
using test_support::Instance;
using test_support::Provider;
using test_support::ServerProcess;

std::string cookie(const HttpAnswer& a, const std::string& name) {
  for (const auto& [header, value] : a.header_lines) {
    if (header == "set-cookie" && value.starts_with(name + "=")) {
      return value.substr(name.size() + 1, value.find(';') - name.size() - 1);
    }
  }
  return "<none>";
}

// Keeps "name=value" of each cookie in the order of the answer and drops the attributes. A cleared
// cookie appears as "token=", so comparing the whole list also catches an extra, missing or
// reordered cookie.
std::vector<std::string> set_cookies(const HttpAnswer& a) {
  std::vector<std::string> out;
  for (const auto& [header, value] : a.header_lines) {
    if (header == "set-cookie") out.push_back(value.substr(0, value.find(';')));
  }
  return out;
}

// Each test gets its own provider, instance folder and server process, so accounts, login states
// and the provider's request log do not leak from one test to the next.
class Sso : public ::testing::Test {
 protected:
  // The configuration is saved twice because the redirect address holds the server's port, which
  // is known only once the server runs. The first save starts it without OIDC; the second adds the
  // provider, and the tests rely on the running server picking that up from disk. A fatal
  // assertion here makes gtest skip the test body.
  void SetUp() override {
    ASSERT_NE(provider.port(), 0);
    config::RunnerConfig cfg;
    cfg.projects = {{.name = "shop", .path = inst.path().string(), .port = 1}};
    auto ann = account("ann", "superAdmin");
    ann.password = common::hash_password("ann-pw");
    auto viewer = account("vic", "viewer", std::vector<std::string>{"shop"});
    viewer.password = common::hash_password("vic-pw");
    cfg.users = {ann, viewer};
    inst.save(cfg);
    server = std::make_unique<ServerProcess>(inst.path(), inst.serve_args());
    ASSERT_NE(server->port(), 0) << server->startup();
    cfg.auth_mode = "both";
    config::OidcConfig oidc;
    oidc.enabled = true;
    oidc.issuer = provider.issuer();
    oidc.client_id = "dash";
    oidc.client_secret = "s3cret";
    oidc.redirect_uri = server->url("/api/auth/oidc/callback");
    oidc.role_claim = "groups";
    // A member of qa becomes executor and gets the project shop. The group ghost maps to a project
    // that is not configured, so a grant of it has to be dropped.
    oidc.role_map = std::map<std::string, std::string>{{"qa", "executor"}, {"leads", "admin"}};
    oidc.project_map = std::map<std::string, std::string>{{"qa", "shop"}, {"ghost", "nowhere"}};
    cfg.oidc = oidc;
    inst.save(cfg);
  }

  // Loads before it saves because the server writes accounts and the last login into the same
  // configuration; saving a copy from SetUp would wipe them out.
  void set_provisioning(std::optional<std::string> mode) {
    auto cfg = inst.load();
    cfg.oidc->provisioning = std::move(mode);
    inst.save(cfg);
  }

  // The browser's way through start, the provider and the callback; the callback's answer.
  HttpAnswer sign_in(bool send_state_cookie = true, std::string* callback_url = nullptr) {
    // Each hop is fetched by hand, so a test can look at every redirect and decide which cookies
    // go along.
    const auto start = curl({server->url("/api/auth/oidc/start")});
    EXPECT_EQ(start.status, 303) << start.body;
    const std::string state = cookie(start, "oidc_state");
    const auto authorize = curl({start.headers.at("location")});
    EXPECT_EQ(authorize.status, 302);
    const std::string back = authorize.headers.at("location");
    // Hands out the callback address so that a test can send the very same one again.
    if (callback_url != nullptr) *callback_url = back;
    std::vector<std::string> args;
    // Without the cookie the request looks like a callback opened in a browser that never began
    // this login.
    if (send_state_cookie) args = {"-H", "Cookie: oidc_state=" + state};
    args.push_back(back);
    return curl(args);
  }
  // Reads the stored configuration anew on each call, so it shows the latest attempt. It needs an
  // OIDC section in the file, which SetUp provides.
  std::optional<config::OidcLastLogin> last_login() { return inst.load().oidc->last_login; }
  // The pointer leads into the cfg of the caller and is valid only while that object lives and its
  // users are not replaced. Do not pass a temporary such as inst.load().
  const config::User* user(const config::RunnerConfig& cfg, const std::string& name) {
    for (const auto& u : cfg.users) {
      if (u.username == name) return &u;
    }
    return nullptr;
  }

  // Members are destroyed in reverse order: the server goes first, then its folder, then the
  // provider it talks to. Keep the server last.
  Provider provider;
  Instance inst;
  std::unique_ptr<ServerProcess> server;
};

// One identity signs in four times while its groups change. The default claims give executor and
// shop, no groups give viewer and nothing, then in additive mode leads raises the role to admin,
// and "qa ghost" adds shop without lowering the role.
TEST_F(Sso, SignsInMapsRolesAndProjectsAndProvisionsInBothModes) {
  EXPECT_EQ(curl({server->url("/api/auth/methods")}).body, R"({"local":true,"sso":true})");
  const auto start = curl({server->url("/api/auth/oidc/start")});
  ASSERT_EQ(start.status, 303);
  const std::string location = start.headers.at("location");
  // The address already has the query tenant=t1, so the parameters of the sign-in follow with '&'
  // instead of a second '?'. The prefix ends at code_challenge= because the challenge differs on
  // each start.
  EXPECT_TRUE(location.starts_with(provider.issuer() +
                                   "/authorize?tenant=t1&response_type=code&client_id=dash&redirect_uri=" +
                                   "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server->port()) +
                                   "%2Fapi%2Fauth%2Foidc%2Fcallback&scope=openid%20email%20profile&code_challenge="))
      << location;
  // The state in the address must equal the one in the cookie; the callback later compares the two
  // to tell whether the same browser came back.
  EXPECT_NE(location.find("&code_challenge_method=S256&state=" + cookie(start, "oidc_state") + "&nonce="),
            std::string::npos);

  // This runs a start of its own; the one above is never completed and so causes no token request.
  const auto done = sign_in();
  ASSERT_EQ(done.status, 303) << done.body;
  EXPECT_EQ(done.headers.at("location"), "/");
  const auto names = set_cookies(done);
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(names.size(), 3u);
  EXPECT_TRUE(names[0].starts_with("token=") && names[1].starts_with("oidc_id_token=")) << names[0] << names[1];
  // The state cookie is cleared in the same answer, as its login state is used up.
  EXPECT_EQ(names[2], "oidc_state=");
  const std::string token = cookie(done, "token");
  const auto me = curl({"-H", "Cookie: token=" + token, server->url("/api/auth/me")});
  EXPECT_EQ(
      me.body,
      R"({"username":"ann@example.test","role":"executor","approver":false,"projects":["shop"],"workflows":[],"auth_source":"sso"})");

  auto cfg = inst.load();
  const config::User* sso = user(cfg, "ann@example.test");
  ASSERT_NE(sso, nullptr);
  EXPECT_EQ(sso->password, "");
  EXPECT_EQ(sso->sso_subject, "sub-ann");
  EXPECT_EQ(sso->sso_issuer, provider.issuer());
  // A copy, since the pointer sso no longer holds once cfg is loaded again below.
  const auto first_stamp = sso->session_stamp;
  ASSERT_TRUE(first_stamp);
  ASSERT_TRUE(last_login());
  EXPECT_TRUE(last_login()->ok);
  EXPECT_EQ(last_login()->subject, "sub-ann");
  const Json requests = provider.token_requests();
  // Exactly one request: of the two starts so far only one reached the callback.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["client_secret"], "s3cret");
  // The code verifier of PKCE; 43 characters is the shortest length the standard allows.
  EXPECT_EQ(requests[0]["code_verifier"].get<std::string>().size(), 43u);

  // Authoritative (the default): the groups now map to nothing, so role and projects drop.
  provider.control({{"claims", {{"groups", Json::array()}}}});
  ASSERT_EQ(sign_in().headers.at("location"), "/");
  cfg = inst.load();
  EXPECT_EQ(user(cfg, "ann@example.test")->role, "viewer");
  EXPECT_EQ(user(cfg, "ann@example.test")->projects, std::vector<std::string>{});
  // Additive: the role only rises and the projects only grow.
  set_provisioning("additive");
  // Here the claim is a plain string, not an array, and still counts as a group.
  provider.control({{"claims", {{"groups", "leads"}}}});
  ASSERT_EQ(sign_in().headers.at("location"), "/");
  // One string with two groups parted by a space. On its own qa would mean executor, but additive
  // mode keeps admin; its project shop is added, and ghost adds nothing.
  provider.control({{"claims", {{"groups", "qa ghost"}}}});
  ASSERT_EQ(sign_in().headers.at("location"), "/");
  cfg = inst.load();
  EXPECT_EQ(user(cfg, "ann@example.test")->role, "admin");
  EXPECT_EQ(user(cfg, "ann@example.test")->projects, std::vector<std::string>{"shop"})
      << "unknown projects never granted";
  // The stamp is what ties tokens to the account, so as long as it stays the same, tokens from
  // earlier sign-ins remain valid.
  EXPECT_EQ(user(cfg, "ann@example.test")->session_stamp, first_stamp) << "SSO sign-in ends no other session";
}

// The browser is told only /login?error=sso, whatever went wrong; the exact reason goes into the
// stored last login, which is where the cases look for it.
TEST_F(Sso, RefusesWhatMustNotSignIn) {
  ASSERT_EQ(sign_in().headers.at("location"), "/");  // provisions ann@example.test for sub-ann
  // One refusal: what the provider is told to do, whether the browser sends its state cookie, and
  // the record expected afterwards. The subject is set only in the two cases where the token
  // itself is accepted and the account is what refuses it.
  struct Case {
    const char* what;
    Json control;
    bool state_cookie;
    std::string message;
    std::optional<std::string> subject;
  };
  // Shared by the four cases in which the token itself fails; the others are refused with a
  // message of their own.
  const std::string failed = "id_token verification failed: ";
  // In the local account case the e-mail is null, so the name is taken from preferred_username,
  // and ann is a password account from SetUp. The last case keeps the default e-mail and changes
  // only the subject, so it meets the account that the sign-in above bound to sub-ann.
  const Case cases[] = {
      {"forged token", {{"forge", true}}, true, failed + "the signature does not verify", std::nullopt},
      {"expired token", {{"exp_offset", -120}}, true, failed + "the token has expired", std::nullopt},
      {"wrong issuer",
       {{"claims", {{"iss", "http://127.0.0.1:1"}}}},
       true,
       failed + "the token's issuer is not the provider's",
       std::nullopt},
      {"wrong audience",
       {{"claims", {{"aud", "another-client"}}}},
       true,
       failed + "the token is not meant for this client",
       std::nullopt},
      {"unverified e-mail",
       {{"claims", {{"email", "eve@example.test"}, {"email_verified", false}}}},
       true,
       "id_token e-mail address is not verified, so it cannot name an account.",
       std::nullopt},
      {"missing state cookie", Json::object(), false, "Login state is not bound to this browser.", std::nullopt},
      {"name of a local account",
       {{"claims", {{"email", nullptr}, {"preferred_username", "ann"}}}},
       true,
       "The user name ann belongs to a local account; it cannot sign in through SSO.",
       "sub-ann"},
      {"another subject for a bound account",
       {{"claims", {{"sub", "sub-mallory"}}}},
       true,
       "The account ann@example.test belongs to another identity of the provider.",
       "sub-mallory"},
  };
  for (const Case& c : cases) {
    provider.control(c.control);
    const auto before = inst.load().users;
    const auto r = sign_in(c.state_cookie);
    EXPECT_EQ(r.status, 303) << c.what;
    // The count check comes first because at() throws on a missing header, which would end the
    // test without naming the case.
    EXPECT_EQ(r.headers.count("location") ? r.headers.at("location") : "", "/login?error=sso") << c.what;
    EXPECT_TRUE(set_cookies(r).empty()) << c.what;
    // Fatal, because the lines below dereference the record.
    ASSERT_TRUE(last_login()) << c.what;
    EXPECT_FALSE(last_login()->ok) << c.what;
    // Every case has a different message, so a record left over from the case before cannot pass
    // here.
    EXPECT_EQ(last_login()->message, c.message) << c.what;
    EXPECT_EQ(last_login()->subject, c.subject) << c.what;
    // A refused sign-in must not provision an account. The count is taken anew for each case.
    EXPECT_EQ(inst.load().users.size(), before.size()) << c.what;
  }
  // An empty object takes back the claims of the last case; otherwise the provider would go on
  // naming sub-mallory.
  provider.control(Json::object());
  std::string url;
  ASSERT_EQ(sign_in(true, &url).headers.at("location"), "/");
  // Takes everything after "state=", 6 characters long, to the end of the address. That is right
  // only while state is the last parameter the provider adds.
  const auto state = url.substr(url.find("state=") + 6);
  // The matching cookie is sent along, so the browser check is met and only the used-up state can
  // cause the refusal.
  EXPECT_EQ(curl({"-H", "Cookie: oidc_state=" + state, url}).headers.at("location"), "/login?error=sso");
  EXPECT_EQ(last_login()->message, "Unknown or expired login state.") << "a callback serves once";
  // The error from the provider is reported first, although the address also holds a code and a
  // state the server never issued.
  curl({server->url("/api/auth/oidc/callback?error=access_denied&code=x&state=y")});
  EXPECT_EQ(last_login()->message, "IdP returned: access_denied");
  curl({server->url("/api/auth/oidc/callback?code=x")});
  EXPECT_EQ(last_login()->message, "Callback carried no authorization code.");
}

// An account from the provider is sent on to the provider's end-session address, while a browser
// without a session goes straight to the login page. Both halves also check how the forwarded
// scheme enters the address.
TEST_F(Sso, LogoutGoesToTheProviderForSsoAccountsAndTrustsOnlyProxiesForTheScheme) {
  const auto done = sign_in();
  const std::string cookies =
      "Cookie: token=" + cookie(done, "token") + "; oidc_id_token=" + cookie(done, "oidc_id_token");
  // Percent-encoded, because it is expected as the value of a query parameter. It begins with http
  // although the request below claims the scheme javascript.
  const std::string own_login = "http%3A%2F%2F127.0.0.1%3A" + std::to_string(server->port()) + "%2Flogin";
  // The referer names a page of the dashboard itself; the tests below show that such evidence is
  // what lets a logout end the session on the server and not just in the browser.
  const auto out = curl({"-H", cookies, "-H", "X-Forwarded-Proto: javascript", "-H",
                         "Referer: " + server->url("/settings"), server->url("/api/auth/oidc/logout")});
  EXPECT_EQ(out.status, 303);
  // The ID token can be compared as it stands: a JWT consists of base64url characters and dots,
  // which need no encoding in a query.
  EXPECT_EQ(out.headers.at("location"), provider.issuer() + "/end-session?post_logout_redirect_uri=" + own_login +
                                            "&client_id=dash&id_token_hint=" + cookie(done, "oidc_id_token"));
  EXPECT_EQ(set_cookies(out), (std::vector<std::string>{"token=", "oidc_id_token="}));
  EXPECT_EQ(curl({"-H", cookies, server->url("/api/auth/me")}).status, 401) << "the session ended on the server";

  // No cookies are sent, so there is no SSO account to send to the provider. This time the
  // forwarded scheme is a usable one and, with the Host header, makes up the address.
  const auto local =
      curl({"-H", "X-Forwarded-Proto: https", "-H", "Host: dash.example", server->url("/api/auth/oidc/logout")});
  EXPECT_EQ(local.headers.at("location"), "https://dash.example/login") << "127.0.0.1 is a trusted proxy";
}

// Another site can make a browser follow a link to the logout address, and the cookie goes along.
// Such a request gets the usual answer, but the token must go on working.
TEST_F(Sso, LogoutReachedFromAnotherSitesPageEndsNoOtherSession) {
  // A whole "Cookie: ..." header line, given to curl as it is. All the navigations share this one
  // session, so a case that ended it would fail its own check of the current user.
  const std::string session = inst.cookie("ann");
  // Same host, next port: another origin, though browsers count it as the same site and do not
  // keep cookies apart by port. The address appears only in headers, so nothing has to listen
  // there.
  const std::string other = "http://127.0.0.1:" + std::to_string(server->port() + 1);
  const std::string own_login = "http://127.0.0.1:" + std::to_string(server->port()) + "/login";
  // Each entry is a set of headers a foreign page would cause: with fetch metadata, with metadata
  // and a referer, with a referer alone, and with an origin alone.
  const std::vector<std::string> navigations[] = {
      {"-H", "Sec-Fetch-Site: cross-site"},
      {"-H", "Sec-Fetch-Site: same-site", "-H", "Referer: " + other + "/report.html"},
      {"-H", "Referer: " + other + "/report.html"},
      {"-H", "Origin: " + other},
  };
  for (const auto& marks : navigations) {
    std::vector<std::string> args = {"-H", session};
    args.insert(args.end(), marks.begin(), marks.end());
    args.push_back(server->url("/api/auth/oidc/logout"));
    const auto out = curl(args);
    EXPECT_EQ(out.status, 303) << marks.back();
    // ann is a local account, so the way leads to the own login page and not to the provider.
    EXPECT_EQ(out.headers.at("location"), own_login) << marks.back();
    EXPECT_EQ(set_cookies(out), (std::vector<std::string>{"token=", "oidc_id_token="})) << marks.back();
    EXPECT_EQ(curl({"-H", session, server->url("/api/auth/me")}).status, 200)
        << marks.back() << ": the session lives on";
  }
  // The counterpart with the same session: a request from the own origin does end it, which shows
  // that the cases above met a logout that works.
  const auto own = curl({"-H", session, "-H", "Sec-Fetch-Site: same-origin", "-H",
                         "Referer: http://127.0.0.1:" + std::to_string(server->port()) + "/settings",
                         server->url("/api/auth/oidc/logout")});
  EXPECT_EQ(own.status, 303);
  EXPECT_EQ(curl({"-H", session, server->url("/api/auth/me")}).status, 401) << "the dashboard's own link ends it";
}

// Over plain HTTP on a host name a browser sends no Sec-Fetch-* field, and a page can
// suppress the referer of its link: only positive evidence of the dashboard's own page ends
// the account's sessions; a request without it signs out this browser alone.
TEST_F(Sso, LogoutEndsSessionsOnlyOnEvidenceOfTheDashboardsOwnPage) {
  // Scheme, host and port without a slash at the end, the form an Origin header has.
  const std::string own = "http://127.0.0.1:" + std::to_string(server->port());
  // Every case needs a new token, because a case that ends the sessions makes earlier ones
  // useless. The seven sign-ins from one address do not run into the limit on tries, since a
  // success resets it.
  const auto fresh_session = [&] {
    const auto in = curl({"-X", "POST", "-H", "Content-Type: application/json", "-d",
                          R"({"username":"ann","password":"ann-pw"})", server->url("/api/auth/login")});
    return "Cookie: token=" + cookie(in, "token");
  };
  const struct {
    const char* what;
    std::vector<std::string> marks;
    bool ends;
  } cases[] = {
      {"the cookie alone", {}, false},
      {"a typed address", {"-H", "Sec-Fetch-Site: none"}, false},
      {"a referer that is no URL", {"-H", "Referer: about:blank"}, false},
      {"same-origin fetch metadata", {"-H", "Sec-Fetch-Site: same-origin"}, true},
      {"its own origin", {"-H", "Origin: " + own}, true},
      {"a referer of its own origin", {"-H", "Referer: " + own + "/runs?id=1"}, true},
      {"a referer of the origin a trusted proxy names",
       {"-H", "X-Forwarded-Proto: https", "-H", "X-Forwarded-Host: dash.example", "-H",
        "Referer: https://dash.example/runs"},
       true},
  };
  for (const auto& c : cases) {
    const std::string session = fresh_session();
    // Proves the token works before the logout, so that a 401 afterwards can only come from the
    // logout.
    ASSERT_EQ(curl({"-H", session, server->url("/api/auth/me")}).status, 200) << c.what;
    std::vector<std::string> args = {"-H", session};
    args.insert(args.end(), c.marks.begin(), c.marks.end());
    args.push_back(server->url("/api/auth/oidc/logout"));
    const auto out = curl(args);
    EXPECT_EQ(out.status, 303) << c.what;
    // The cookies are cleared in every case, also where the session lives on: this browser is
    // signed out either way.
    EXPECT_EQ(set_cookies(out), (std::vector<std::string>{"token=", "oidc_id_token="})) << c.what;
    EXPECT_EQ(curl({"-H", session, server->url("/api/auth/me")}).status, c.ends ? 401 : 200) << c.what;
  }
}

// Goes through the settings in order: who may read them, the masked view, the refusals, a save
// that tidies its input, the guard against locking everyone out, the masked secret, and the
// connection test. Later steps build on what the save stored.
TEST_F(Sso, SignInSettingsForSuperAdminsOnly) {
  const std::string admin = inst.cookie("ann");
  const std::string url = server->url("/api/admin/auth-config");
  // The parameter who is a whole Cookie header line.
  const auto put = [&](const Json& body, const std::string& who) {
    return curl({"-X", "PUT", "-H", "Content-Type: application/json", "-H", who, "--data-binary", body.dump(), url});
  };
  EXPECT_EQ(curl({"-H", inst.cookie("vic"), url}).status, 403);
  EXPECT_EQ(curl({"-H", inst.cookie("vic"), url}).body, R"({"error":"Forbidden"})");
  EXPECT_EQ(curl({url}).status, 401);

  const auto view = curl({"-H", admin, url});
  ASSERT_EQ(view.status, 200);
  // The secret is shown only as a mask. The fragment spans several neighbouring fields, so it also
  // fixes their order.
  EXPECT_NE(view.body.find(R"("clientId":"dash","clientSecret":"••••••","enabled":true,"issuer")"), std::string::npos)
      << view.body;
  EXPECT_TRUE(view.body.starts_with(R"({"auth_mode":"both","has_local_superadmin":true,"oidc":{)")) << view.body;
  // SetUp sets no session length, so 60 is the default; the upper bound of 10080 minutes is seven
  // days.
  EXPECT_TRUE(view.body.ends_with(R"("session_minutes":60,"session_minutes_max":10080,"session_minutes_min":5})"))
      << view.body;

  // An empty answer means that only the status is compared.
  struct Case {
    const char* what;
    Json body;
    int status;
    std::string answer;
  };
  // Statuses differ by kind: 4 minutes, just under the minimum of 5, comes back as 200 with
  // success false, a value of the wrong type as 422, and the rest as 400. Bodies are compared as
  // text, so the order of their fields counts. In the last case the redirect address in capitals
  // passes, as the refusal comes only from the attempt to connect.
  const Case cases[] = {
      {"mode in capitals",
       {{"auth_mode", "SSO"}},
       400,
       R"({"success":false,"message":"Auth mode must be 'local', 'sso' or 'both'."})"},
      {"session too short",
       {{"session_minutes", 4}},
       200,
       R"({"message":"Session timeout must be between 5 and 10080 minutes.","success":false})"},
      {"session as text", {{"session_minutes", "60"}}, 422, ""},
      {"sso with OIDC off",
       {{"auth_mode", "both"}, {"oidc", {{"enabled", false}}}},
       400,
       R"({"success":false,"message":"Enable OIDC before selecting an SSO login mode."})"},
      {"empty client id",
       {{"oidc", {{"enabled", true}, {"issuer", provider.issuer()}}}},
       400,
       R"({"success":false,"message":"Client ID is required."})"},
      {"unreachable provider",
       {{"auth_mode", "both"},
        {"oidc",
         {{"enabled", true}, {"issuer", "http://127.0.0.1:1"}, {"clientId", "c"}, {"redirectUri", "HTTP://x"}}}},
       400,
       R"({"success":false,"message":"OIDC connection test failed: Could not reach the issuer's discovery endpoint"})"},
  };
  for (const Case& c : cases) {
    const auto r = put(c.body, admin);
    EXPECT_EQ(r.status, c.status) << c.what;
    if (!c.answer.empty()) {
      EXPECT_EQ(r.body, c.answer) << c.what;
    }
  }
  EXPECT_EQ(inst.load().auth_mode, "both") << "refusals store nothing";

  // Untidy input on purpose. The save has to strip the slashes after the issuer and the blanks
  // around the default role, and to drop the mapping to "Viewer", which in this spelling is no
  // role.
  const Json oidc = {{"enabled", true},
                     {"issuer", provider.issuer() + "//"},
                     {"clientId", " dash "},
                     {"clientSecret", "new-secret"},
                     {"redirectUri", server->url("/api/auth/oidc/callback")},
                     {"defaultRole", " admin "},
                     {"roleMap", {{"qa", "executor"}, {"x", "Viewer"}}},
                     {"provisioning", "Additive"}};
  // 10080 is the upper bound itself and is accepted.
  const auto saved = put({{"auth_mode", "sso"}, {"oidc", oidc}, {"session_minutes", 10080}}, admin);
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_NE(saved.body.find(R"("clientSecret":"••••••","defaultRole":"admin","enabled":true,"issuer":")" +
                            provider.issuer() + R"(","redirectUri")"),
            std::string::npos)
      << saved.body;
  EXPECT_NE(saved.body.find(R"("roleMap":{"qa":"executor"}},"session_minutes":10080,"success":true})"),
            std::string::npos)
      << saved.body;
  const auto stored = inst.load();
  EXPECT_EQ(stored.auth_mode, "sso");
  // What is stored is not the text that was sent. A plain secret, as SetUp writes it, is still
  // read; the sign-in test sends it on to the provider.
  EXPECT_TRUE(stored.oidc->client_secret.starts_with("$enc$"));
  // "Additive" with a capital is not recognised and is stored as no choice at all, which means the
  // authoritative default.
  EXPECT_FALSE(stored.oidc->provisioning);
  EXPECT_TRUE(stored.oidc->last_login.has_value() == false);
  // Password sign-in is now off, yet the session ann already has goes on working; the requests
  // below depend on it.
  EXPECT_EQ(curl({server->url("/api/auth/methods")}).body, R"({"local":false,"sso":true})");

  // The first user is ann, the one super admin. Once her account counts as SSO, no local super
  // admin is left, and choosing sso alone is refused with 409.
  auto only_sso = stored;
  only_sso.users[0].auth_source = "sso";
  inst.save(only_sso);
  EXPECT_EQ(put({{"auth_mode", "sso"}}, admin).status, 409);
  // Brings the local super admin back before the next save.
  inst.save(stored);
  // Sends the mask in place of a secret, as a page would that only ever saw the masked view.
  EXPECT_EQ(put({{"auth_mode", "both"},
                 {"oidc",
                  {{"enabled", true},
                   {"issuer", provider.issuer()},
                   {"clientId", "dash"},
                   {"clientSecret", "••••••"},
                   {"redirectUri", "https://d"}}}},
                admin)
                .status,
            200);
  EXPECT_EQ(inst.load().oidc->client_secret, stored.oidc->client_secret) << "the mask keeps the stored secret";

  // The body holds the OIDC fields directly, not inside an "oidc" object as in the save.
  const auto test = [&](const Json& body) {
    return curl({"-X", "POST", "-H", "Content-Type: application/json", "-H", admin, "--data-binary", body.dump(),
                 url + "/test"});
  };
  EXPECT_EQ(test({{"enabled", false}}).body, R"({"message":"Issuer is required.","ok":false})");
  EXPECT_EQ(test({{"issuer", provider.issuer()}}).body,
            R"({"message":"Discovery succeeded - issuer )" + provider.issuer() + R"( is reachable.","ok":true})");
  // The provider stays reachable but names another issuer in its discovery document. OpenID
  // Connect demands that both agree exactly, so the test has to fail even though the fetch
  // succeeds.
  provider.control({{"issuer", "https://elsewhere.example"}});
  EXPECT_EQ(test({{"issuer", provider.issuer()}}).body,
            R"({"message":"The discovery document names another issuer than the configured one.","ok":false})");
}

}  // namespace
