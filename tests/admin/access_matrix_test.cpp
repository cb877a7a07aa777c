// Who may call the administration routes: every route against every kind of caller, on a
// real dashboard.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "admin/admin_server.h"

namespace {

using test_support::account;
using test_support::AdminServer;

// Listed from the lowest need to the highest; expected() turns them into the ranks 0 to 3 used in
// Caller.
enum class Need { kSignedIn, kExecutor, kAdmin, kSuperAdmin };
// The last two are both status 403 and differ only in the body, so the test has to compare the
// text as well.
enum class Answer { kAllowed, kUnauthorized, kForbidden, kNoProject };

struct Row {
  std::string method;
  std::string path;
  Need need;
};

// The rows run in this order against one server, and allowed calls really reach their handlers.
// The id x1 is just a value for the path parameter. Reading a list can need less than the rest of
// the same area: every signed-in user gets the env-file names, but reading one file takes an
// executor.
const Row kRows[] = {
    {"GET", "/api/admin/users", Need::kAdmin},
    {"POST", "/api/admin/users", Need::kAdmin},
    {"PUT", "/api/admin/users/x1", Need::kAdmin},
    {"DELETE", "/api/admin/users/x1", Need::kAdmin},
    {"GET", "/api/workflows", Need::kSignedIn},
    {"GET", "/api/admin/workflows", Need::kAdmin},
    {"POST", "/api/admin/workflows", Need::kAdmin},
    {"PUT", "/api/admin/workflows/x1", Need::kAdmin},
    {"DELETE", "/api/admin/workflows/x1", Need::kAdmin},
    {"POST", "/api/admin/workflows/x1/webhook", Need::kAdmin},
    {"DELETE", "/api/admin/workflows/x1/webhook", Need::kAdmin},
    {"GET", "/api/admin/project-settings", Need::kAdmin},
    {"POST", "/api/admin/project-settings", Need::kAdmin},
    {"GET", "/api/admin/projects-list", Need::kAdmin},
    {"GET", "/api/envfiles", Need::kSignedIn},
    {"GET", "/api/envfiles/x1", Need::kExecutor},
    {"POST", "/api/envfiles", Need::kExecutor},
    {"PUT", "/api/envfiles/x1", Need::kExecutor},
    {"DELETE", "/api/envfiles/x1", Need::kExecutor},
    {"GET", "/api/admin/archive", Need::kAdmin},
    {"POST", "/api/admin/archive/clean", Need::kAdmin},
    {"GET", "/api/secrets/config", Need::kSuperAdmin},
    {"PUT", "/api/secrets/config", Need::kSuperAdmin},
    {"POST", "/api/secrets/test", Need::kSuperAdmin},
    {"GET", "/api/vault/fields", Need::kExecutor},
    {"POST", "/api/workflows/x1/resolve", Need::kExecutor},
    {"GET", "/api/admin/install/status", Need::kAdmin},
    {"GET", "/api/dependencies", Need::kSignedIn},
};

// Without a user the call has no session, and the rank is never looked at. With outside set, the
// account belongs to another project.
struct Caller {
  std::optional<std::string> user;
  int rank;  // 0 viewer .. 3 superAdmin
  bool outside = false;
};

// The order of the checks is part of the rule: session, then project, then rank. Otto, an admin of
// another project, gets kNoProject even on a superAdmin route where his rank 2 would also be too
// low. Eli with rank 1 gets kForbidden where 2 is wanted.
Answer expected(const Caller& c, Need need) {
  if (!c.user) return Answer::kUnauthorized;
  if (c.outside) return Answer::kNoProject;
  const int wanted = need == Need::kSignedIn ? 0 : need == Need::kExecutor ? 1 : need == Need::kAdmin ? 2 : 3;
  return c.rank >= wanted ? Answer::kAllowed : Answer::kForbidden;
}

TEST(AdminAccess, EveryRouteAgainstEveryCaller) {
  AdminServer server({account("vera", "viewer", std::vector<std::string>{"shop"}),
                      account("eli", "executor", std::vector<std::string>{"shop"}),
                      account("ada", "admin", std::vector<std::string>{"shop"}),
                      account("otto", "admin", std::vector<std::string>{"other"}), account("sam", "superAdmin")});
  ASSERT_NE(server.port(), 0) << server.startup();
  // The ranks repeat the roles given to the accounts above and must change with them. Sam has no
  // project list and still counts as inside.
  const Caller callers[] = {{std::nullopt, -1}, {"vera", 0}, {"eli", 1}, {"ada", 2}, {"otto", 2, true}, {"sam", 3}};
  for (const Row& row : kRows) {
    for (const Caller& c : callers) {
      const std::string what = row.method + " " + row.path + " as " + c.user.value_or("nobody");
      const bool has_body = row.method == "POST" || row.method == "PUT";
      const auto r =
          server.call(row.method, row.path, c.user, has_body ? std::optional<std::string>("{}") : std::nullopt);
      switch (expected(c, row.need)) {
        case Answer::kUnauthorized:
          EXPECT_EQ(r.status, 401) << what;
          EXPECT_EQ(r.body, R"({"error":"Unauthorized"})") << what;
          break;
        case Answer::kNoProject:
          EXPECT_EQ(r.status, 403) << what;
          EXPECT_EQ(r.body, R"({"error":"No access to this project."})") << what;
          break;
        case Answer::kForbidden:
          EXPECT_EQ(r.status, 403) << what;
          EXPECT_EQ(r.body, R"({"error":"Forbidden"})") << what;
          break;
        // What an allowed call answers depends on its handler, which may well reject "{}" or not
        // know x1. So this checks that none of the refusals came back, and that there was an HTTP
        // status at all.
        case Answer::kAllowed:
          EXPECT_NE(r.status, 401) << what;
          EXPECT_NE(r.status, 0) << what;
          EXPECT_NE(r.body, R"({"error":"Forbidden"})") << what;
          EXPECT_NE(r.body, R"({"error":"No access to this project."})") << what;
          break;
      }
    }
  }
}

}  // namespace
