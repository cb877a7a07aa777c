// The sign-in mode and OpenID Connect settings of the setup form.
#include "setup/login_method.h"

#include <gtest/gtest.h>

#include "secrets/secret_crypto.h"

#include "support/test_keys.h"

namespace {

using common::Json;
using setup::setup_login_method;

Json oidc_form() {
  return Json::parse(R"({"issuer":" https://id.example/realm ","clientId":" ombrix ","clientSecret":" s3 ",
                         "redirectUri":" HTTPS://ci.example/cb ","roleClaim":"  ","defaultRole":"Viewer",
                         "provisioning":"Additive",
                         "roleMap":{" qa ":"admin","ops":"Admin","":"viewer","  ":"executor"},
                         "projectMap":{"g":"  "}})");
}

TEST(SetupLoginMethod, ModesOtherThanSsoAndBothAreLocalWithoutSettings) {
  for (const auto& mode : {std::optional<Json>(), std::optional<Json>("SSO"), std::optional<Json>(" sso"),
                           std::optional<Json>(1), std::optional<Json>("local"), std::optional<Json>(Json::array())}) {
    auto m = setup_login_method(test_support::test_keys(), mode, oidc_form());
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->mode, config::AuthMode::kLocal);
    EXPECT_FALSE(m->oidc);
  }
}

TEST(SetupLoginMethod, RefusalsInTheirOrder) {
  struct Case {
    std::optional<Json> oidc;
    std::string_view message;
  } cases[] = {
      {std::nullopt, setup::kBadIssuer},
      {Json("https://id"), setup::kBadIssuer},
      {Json::parse(R"({"issuer":"http://id.example","clientId":"c","redirectUri":"https://x"})"), setup::kBadIssuer},
      {Json::parse(R"({"issuer":"http://127.0.0.1:8080/realms/x","clientId":" ","redirectUri":"https://x"})"),
       setup::kNoClientId},
      {Json::parse(R"({"issuer":"https://id","clientId":7,"redirectUri":"https://x"})"), setup::kNoClientId},
      {Json::parse(R"({"issuer":"https://id","clientId":"c","redirectUri":"ftp://x"})"), setup::kNoRedirectUri},
      {Json::parse(R"({"issuer":"https://id","clientId":"c"})"), setup::kNoRedirectUri},
  };
  for (const auto& c : cases) {
    auto m = setup_login_method(test_support::test_keys(), Json("both"), c.oidc);
    ASSERT_FALSE(m.ok()) << (c.oidc ? c.oidc->dump() : "none");
    EXPECT_EQ(m.error(), c.message) << (c.oidc ? c.oidc->dump() : "none");
  }
}

TEST(SetupLoginMethod, KeepsOnlyWellFormedSettings) {
  auto m = setup_login_method(test_support::test_keys(), Json("sso"), oidc_form());
  ASSERT_TRUE(m.ok()) << m.error();
  EXPECT_EQ(m->mode, config::AuthMode::kSso);
  ASSERT_TRUE(m->oidc);
  const auto& c = *m->oidc;
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.issuer, "https://id.example/realm");
  EXPECT_EQ(c.client_id, "ombrix");
  EXPECT_EQ(c.redirect_uri, "HTTPS://ci.example/cb");
  EXPECT_TRUE(c.client_secret.starts_with("$enc$"));
  EXPECT_EQ(secrets::decrypt_secret(test_support::test_keys(), c.client_secret), " s3 ");
  EXPECT_FALSE(c.role_claim);
  EXPECT_FALSE(c.default_role);
  EXPECT_FALSE(c.provisioning);
  EXPECT_EQ(c.role_map, (std::map<std::string, std::string>{{"qa", "admin"}}));
  EXPECT_FALSE(c.project_map);
  EXPECT_FALSE(c.last_login);

  Json other = Json::parse(R"({"issuer":"https://id","clientId":"c","redirectUri":"http://x","clientSecret":"",
                                "roleClaim":" groups ","defaultRole":"executor","provisioning":"additive",
                                "roleMap":{"b":"viewer"," b":"admin"},
                                "projectMap":{" team ":" web ","x":3}})");
  auto both = setup_login_method(test_support::test_keys(), Json("both"), other);
  ASSERT_TRUE(both.ok());
  EXPECT_EQ(both->mode, config::AuthMode::kBoth);
  EXPECT_EQ(both->oidc->client_secret, "");
  EXPECT_EQ(both->oidc->role_claim, std::optional<std::string>("groups"));
  EXPECT_EQ(both->oidc->default_role, std::optional<std::string>("executor"));
  EXPECT_EQ(both->oidc->provisioning, std::optional<std::string>("additive"));
  // " b" sorts before "b", so the later "b" wins the trimmed key.
  EXPECT_EQ(both->oidc->role_map, (std::map<std::string, std::string>{{"b", "viewer"}}));
  EXPECT_EQ(both->oidc->project_map, (std::map<std::string, std::string>{{"team", "web"}}));
}

}  // namespace
