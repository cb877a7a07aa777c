// SSO groups, roles and projects: the claim forms, the role and project maps, and how
// they combine with an existing account.
#include "signin/oidc_mapping.h"

#include <gtest/gtest.h>

namespace {

using common::Json;
using signin::Groups;

// Follows single sign-on claims through pure functions: extract_groups turns the configured claim
// into group names, and resolve_role and resolve_projects map those to rights. higher_role and
// union_projects then merge the outcome with what an account already has. No state is shared, so
// each case depends on its config and arguments alone.
config::OidcConfig with_claim(std::string claim) {
  config::OidcConfig c;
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
      {"list as String() writes it",
       Json{{"g", Json::array({"qa", 7, true, nullptr, " pad "})}},
       "g",
       {"qa", "7", "true", "null", " pad "}},
      {"other type", Json{{"g", 5}}, "g", {}},
      {"absent claim", Json{{"h", "x"}}, "g", {}},
      {"no role claim", Json{{"g", "x"}}, std::nullopt, {}},
      {"empty role claim", Json{{"", "x"}}, "", {}},
  };
  for (const Case& c : cases) {
    config::OidcConfig cfg;
    cfg.role_claim = c.claim;
    EXPECT_EQ(signin::extract_groups(c.claims, cfg), c.groups) << c.what;
  }
}

TEST(OidcMapping, RoleFromTheHighestMappedGroupElseTheDefault) {
  config::OidcConfig cfg = with_claim("g");
  cfg.role_map =
      std::map<std::string, std::string>{{"qa", "executor"}, {"ops", "admin"}, {"all", "viewer"}, {"bad", "root"}};
  struct Case {
    Groups groups;
    std::optional<std::string> default_role;
    std::string role;
  };
  // The order of groups does not matter: all, ops and qa give viewer, admin and executor, and
  // admin wins. Matching is exact, so "Ops" finds no mapping and "Admin" is no valid default; both
  // end at viewer. The unknown role root is passed over in favour of the default.
  const Case cases[] = {
      {{"all", "ops", "qa"}, std::nullopt, "admin"},
      {{"bad"}, "executor", "executor"},
      {{"Ops"}, std::nullopt, "viewer"},
      {{}, "Admin", "viewer"},
      {{}, "", "viewer"},
  };
  for (const Case& c : cases) {
    cfg.default_role = c.default_role;
    EXPECT_EQ(signin::resolve_role(c.groups, cfg), c.role);
  }
}

TEST(OidcMapping, ProjectsAndTheCombinationWithAnAccount) {
  config::OidcConfig cfg;
  EXPECT_TRUE(signin::resolve_projects({"qa"}, cfg).empty());
  cfg.project_map = std::map<std::string, std::string>{{"qa", "shop"}, {"ops", "shop"}, {"dev", "blog"}};
  // qa and ops both lead to shop, which is listed once, at its first place.
  EXPECT_EQ(signin::resolve_projects({"qa", "dev", "ops"}, cfg), (std::vector<std::string>{"shop", "blog"}));
  // The first list is kept as it stands, with its repeated a; the second adds just what is not
  // there yet, so c enters once.
  EXPECT_EQ(signin::union_projects({"a", "b", "a"}, {"b", "c", "c"}), (std::vector<std::string>{"a", "b", "a", "c"}));
  EXPECT_EQ(signin::higher_role("admin", "executor"), "admin");
  EXPECT_EQ(signin::higher_role("executor", "superAdmin"), "superAdmin");
  // An unknown role loses to viewer on either side.
  EXPECT_EQ(signin::higher_role("root", "viewer"), "viewer");
  EXPECT_EQ(signin::higher_role("viewer", "root"), "viewer");
  // Entries with an unknown role are dropped, not corrected: "Viewer" does not become viewer.
  EXPECT_EQ(signin::sanitize_role_map({{"a", "executor"}, {"b", "owner"}, {"c", "Viewer"}}),
            (std::map<std::string, std::string>{{"a", "executor"}}));
}

}  // namespace
