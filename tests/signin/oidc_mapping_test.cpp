// SSO groups, roles and projects: the claim forms, the role and project maps, and how
// they combine with an existing account.
#include "signin/oidc_mapping.h"

#include <gtest/gtest.h>

namespace {

using common::Json;
using oidc::mapping::Groups;

auth::OidcConfig with_claim(std::string claim) {
  auth::OidcConfig c;
  c.role_claim = std::move(claim);
  return c;
}

TEST(OidcMapping, GroupsFromTheRoleClaim) {
  struct Case {
    const char* what;
    Json claims;
    std::optional<std::string> claim;
    Groups groups;
  };
  const Case cases[] = {
      {"text split at commas and blanks", Json{{"g", "qa-team, admins"}}, "g", {"qa-team", "admins"}},
      {"empty pieces dropped", Json{{"g", ",,a,\u00a0 ,b"}}, "g", {"a", "b"}},
      {"only separators", Json{{"g", " , ,"}}, "g", {}},
      {"list as String() writes it", Json{{"g", Json::array({"qa", 7, true, nullptr, " pad "})}}, "g",
       {"qa", "7", "true", "null", " pad "}},
      {"other type", Json{{"g", 5}}, "g", {}},
      {"absent claim", Json{{"h", "x"}}, "g", {}},
      {"no role claim", Json{{"g", "x"}}, std::nullopt, {}},
      {"empty role claim", Json{{"", "x"}}, "", {}},
  };
  for (const Case& c : cases) {
    auth::OidcConfig cfg;
    cfg.role_claim = c.claim;
    EXPECT_EQ(oidc::mapping::extract_groups(c.claims, cfg), c.groups) << c.what;
  }
}

TEST(OidcMapping, RoleFromTheHighestMappedGroupElseTheDefault) {
  auth::OidcConfig cfg = with_claim("g");
  cfg.role_map = std::map<std::string, std::string>{{"qa", "executor"}, {"ops", "admin"}, {"all", "viewer"}, {"bad", "root"}};
  struct Case {
    Groups groups;
    std::optional<std::string> default_role;
    std::string role;
  };
  const Case cases[] = {
      {{"all", "ops", "qa"}, std::nullopt, "admin"},
      {{"bad"}, "executor", "executor"},
      {{"Ops"}, std::nullopt, "viewer"},
      {{}, "Admin", "viewer"},
      {{}, "", "viewer"},
  };
  for (const Case& c : cases) {
    cfg.default_role = c.default_role;
    EXPECT_EQ(oidc::mapping::resolve_role(c.groups, cfg), c.role);
  }
}

TEST(OidcMapping, ProjectsAndTheCombinationWithAnAccount) {
  auth::OidcConfig cfg;
  EXPECT_TRUE(oidc::mapping::resolve_projects({"qa"}, cfg).empty());
  cfg.project_map = std::map<std::string, std::string>{{"qa", "shop"}, {"ops", "shop"}, {"dev", "blog"}};
  EXPECT_EQ(oidc::mapping::resolve_projects({"qa", "dev", "ops"}, cfg), (std::vector<std::string>{"shop", "blog"}));
  EXPECT_EQ(oidc::mapping::union_projects({"a", "b", "a"}, {"b", "c", "c"}), (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_EQ(oidc::mapping::higher_role("admin", "executor"), "admin");
  EXPECT_EQ(oidc::mapping::higher_role("executor", "superAdmin"), "superAdmin");
  EXPECT_EQ(oidc::mapping::higher_role("root", "viewer"), "viewer");
  EXPECT_EQ(oidc::mapping::higher_role("viewer", "root"), "viewer");
  EXPECT_EQ(oidc::mapping::sanitize_role_map({{"a", "executor"}, {"b", "owner"}, {"c", "Viewer"}}),
            (std::map<std::string, std::string>{{"a", "executor"}}));
}

}  // namespace
