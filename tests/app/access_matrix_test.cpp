// Who may call what: every row of the dashboard's, the launcher's and the setup wizard's
// route tables against every kind of caller, each answer's status and, for a refusal, its
// body. Routes with a body get "{}" (the Xray forms the least they decode), so a caller the
// gate lets through meets the route's own input checks, not the gate.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "admin/admin_server.h"
#include "app/dashboard_table.h"
#include "config/settings.h"
#include "launcher/launcher_table.h"
#include "setup/server.h"
#include "setup/wizard.h"
#include "support/launcher_app.h"

namespace {

using test_support::account;
using test_support::filled;

// One cell: the status, followed by the body when the answer is a refusal of the gate.
std::string cell(int status, const std::string& body) {
  // The body tells refusals with the same status apart: a missing role, a missing project and a
  // handler's own refusal are all 403. Other bodies are left out, since the matrix is about who
  // gets through and not about the content of the answers.
  if (status == 401 || status == 403) return std::to_string(status) + " " + body;
  return std::to_string(status);
}

std::string body_of(std::string_view method, const std::string& path) {
  // The empty text means that no body is sent; the callers turn it into an absent one.
  if (method == "GET" || method == "DELETE") return "";
  // The address is port 1 of this machine, so a connection test started by one of these rows does
  // not reach out to another host.
  return path.starts_with("/api/admin/xray/") ? R"({"auth":{"deployment":"server","baseUrl":"http://127.0.0.1:1"}})"
                                              : "{}";
}

// Rows that would restart this server or run the installers once a caller passes their
// gate: only the callers below `allowed_from` are sent (their own tests cover the rest).
int allowed_from(const std::string& path) {
  // The number is an index into the dashboard's callers, counted from 0 for the one without a
  // login. With 5 the callers up to otto are sent and sam, the super admin, is not. Adding or
  // moving a caller in that list means adjusting these numbers.
  if (path == "/api/admin/restart") return 5;
  // Index 3 is ada, the first caller with the admin role. The cut goes by position, so otto at
  // index 4 is not sent either, although the other rows show him refused for lack of the project.
  if (path == "/api/admin/reinstall-browsers" || path == "/api/admin/install-dependencies") return 3;
  // Higher than the number of callers in each list here, so that every cell is filled.
  return 99;
}

// The text of a whole matrix: one line per row, one cell per caller.
template <class Row, class Call>
std::string matrix(std::span<const Row> rows, std::size_t callers, const Call& call) {
  std::string out;
  // Holds the requests already written, as method and path.
  std::set<std::string> seen;
  for (const Row& row : rows) {
    // The pattern's placeholders become sample values: a single segment turns into x1 and a rest
    // of the path into a/b.txt, as in /api/reports/x1/files/a/b.txt. Nothing of that name has been
    // set up, which is why many callers who pass the gate get a 404.
    const std::string path = filled(row.pattern);
    const std::string what = std::string(row.method) + " " + path;
    // Two patterns can fill to the same request. The second would show the answers of the first
    // again, so it gets no line.
    if (!seen.insert(what).second) continue;
    out += what;
    for (std::size_t c = 0; c < callers; ++c) {
      out += " | ";
      // For a cell past the limit the call is not made at all; the dash only marks the place so
      // that the columns stay aligned. The cast avoids comparing a signed with an unsigned number.
      out += static_cast<int>(c) >= allowed_from(path) ? "-" : call(row, path, c);
    }
    // Each row ends with a newline, the last one too, which is why the expected texts close on a
    // line of their own.
    out += "\n";
  }
  return out;
}

// Columns: no login, vera (viewer), eli (executor), ada (admin), otto (admin of another project),
// sam (super admin). "Unauthorized" means no login, "No access to this project." the wrong project
// and "Forbidden" too low a role. A bare 400 or 404 means the caller got past the gate. The
// webhook row refuses everyone alike, since a login does not replace its bearer token, and signing
// a release is refused even to sam, since that right does not come with the role. The login row
// ends in 429, too many requests, after five calls answered 200, so that cell depends on the calls
// before it.
constexpr const char* kDashboard = R"(
GET / | 200 | 200 | 200 | 200 | 200 | 200
GET /api/mode | 200 | 200 | 200 | 200 | 200 | 200
GET /api/health | 200 | 200 | 200 | 200 | 200 | 200
GET /api/capabilities | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/environment | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/configs | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/projects/x1 | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /static/assets/x1 | 404 | 404 | 404 | 404 | 404 | 404
GET /favicon.svg | 200 | 200 | 200 | 200 | 200 | 200
GET /favicon.ico | 204 | 204 | 204 | 204 | 204 | 204
GET /api/admin/git/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
PUT /api/admin/git/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 400 | 403 {"error":"No access to this project."} | 400
POST /api/admin/git/test | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 400 | 403 {"error":"No access to this project."} | 400
POST /api/admin/git/generate-ssh | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
GET /api/admin/git/saved-credentials | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
DELETE /api/admin/git/saved-credentials | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/admin/git/pull | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 400 | 403 {"error":"No access to this project."} | 400
GET /api/admin/git/status | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/run | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/run/status | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/run/queue | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
POST /api/run/queue/clear | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 200 | 200 | 403 {"error":"No access to this project."} | 200
DELETE /api/run/queue/clear | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 200 | 200 | 403 {"error":"No access to this project."} | 200
DELETE /api/run/queue/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 200 | 200 | 403 {"error":"No access to this project."} | 200
POST /api/webhook/workflows/x1/run | 401 {"error":"Missing bearer token.","status":"error"} | 401 {"error":"Missing bearer token.","status":"error"} | 401 {"error":"Missing bearer token.","status":"error"} | 401 {"error":"Missing bearer token.","status":"error"} | 401 {"error":"Missing bearer token.","status":"error"} | 401 {"error":"Missing bearer token.","status":"error"}
GET /api/schedules | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
POST /api/schedules | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 200 | 200 | 403 {"error":"No access to this project."} | 200
PUT /api/schedules/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 404 | 404 | 403 {"error":"No access to this project."} | 404
DELETE /api/schedules/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/admin/users | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/admin/users | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 400 | 403 {"error":"No access to this project."} | 400
PUT /api/admin/users/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
DELETE /api/admin/users/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
GET /api/workflows | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/admin/workflows | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/admin/workflows | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
PUT /api/admin/workflows/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 404 | 403 {"error":"No access to this project."} | 404
DELETE /api/admin/workflows/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/admin/workflows/x1/webhook | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 404 | 403 {"error":"No access to this project."} | 404
DELETE /api/admin/workflows/x1/webhook | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 404 | 403 {"error":"No access to this project."} | 404
GET /api/admin/project-settings | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/admin/project-settings | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
GET /api/admin/projects-list | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
GET /api/envfiles | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/envfiles/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 404 | 404 | 403 {"error":"No access to this project."} | 404
POST /api/envfiles | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 200 | 200 | 403 {"error":"No access to this project."} | 200
PUT /api/envfiles/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 400 | 400 | 403 {"error":"No access to this project."} | 400
DELETE /api/envfiles/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 404 | 404 | 403 {"error":"No access to this project."} | 404
GET /api/admin/archive | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/admin/archive/clean | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/auth/login | 200 | 200 | 200 | 200 | 200 | 429
POST /api/auth/logout | 200 | 200 | 200 | 200 | 200 | 200
GET /api/auth/me | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
POST /api/auth/change-password | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/auth/methods | 200 | 200 | 200 | 200 | 200 | 200
GET /api/auth/oidc/start | 404 | 404 | 404 | 404 | 404 | 404
GET /api/auth/oidc/callback | 404 | 404 | 404 | 404 | 404 | 404
GET /api/auth/oidc/logout | 303 | 303 | 303 | 303 | 303 | 303
GET /api/admin/auth-config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"No access to this project."} | 200
PUT /api/admin/auth-config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"No access to this project."} | 200
POST /api/admin/auth-config/test | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"No access to this project."} | 400
GET /api/runs | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/runs/x1 | 401 {"error":"Unauthorized"} | 404 | 404 | 404 | 403 {"error":"No access to this project."} | 404
GET /api/runs/diff | 401 {"error":"Unauthorized"} | 400 | 400 | 400 | 403 {"error":"No access to this project."} | 400
GET /api/runs/baseline | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/runs/stability | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/runs/test-stats | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/runs/errors | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/runs/last-failures | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/runs/workflows | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/runs/environments | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/catalog | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/catalog/history | 401 {"error":"Unauthorized"} | 400 | 400 | 400 | 403 {"error":"No access to this project."} | 400
GET /api/requirements | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/dashboard-layout | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/reports/active | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
POST /api/reports/x1/activate | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
POST /api/reports/x1/deactivate | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/reports/x1/files/a/b.txt | 401 {"error":"Unauthorized"} | 403 Forbidden | 403 Forbidden | 403 Forbidden | 403 {"error":"No access to this project."} | 403 Forbidden
GET /api/reports/x1/allure/a/b.txt | 401 {"error":"Unauthorized"} | 403 Forbidden | 403 Forbidden | 403 Forbidden | 403 {"error":"No access to this project."} | 403 Forbidden
GET /api/reports/x1/download | 401 {"error":"Unauthorized"} | 403 Forbidden | 403 Forbidden | 403 Forbidden | 403 {"error":"No access to this project."} | 403 Forbidden
GET /api/reports/x1/steps | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/reports/x1/steps/x1/tests | 401 {"error":"Unauthorized"} | 400 | 400 | 400 | 403 {"error":"No access to this project."} | 400
GET /api/reports/x1/export.csv | 401 {"error":"Unauthorized"} | 404 | 404 | 404 | 403 {"error":"No access to this project."} | 404
GET /api/releases | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
POST /api/releases | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 400 | 400 | 403 {"error":"No access to this project."} | 400
GET /api/releases/x1 | 401 {"error":"Unauthorized"} | 404 | 404 | 404 | 403 {"error":"No access to this project."} | 404
PUT /api/releases/x1/runs | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 404 | 404 | 403 {"error":"No access to this project."} | 404
POST /api/releases/x1/sign | 401 {"error":"Unauthorized"} | 403 {"success":false,"message":"Only an approver can sign or reject a release."} | 403 {"success":false,"message":"Only an approver can sign or reject a release."} | 403 {"success":false,"message":"Only an approver can sign or reject a release."} | 403 {"error":"No access to this project."} | 403 {"success":false,"message":"Only an approver can sign or reject a release."}
POST /api/releases/x1/reject | 401 {"error":"Unauthorized"} | 403 {"success":false,"message":"Only an approver can sign or reject a release."} | 403 {"success":false,"message":"Only an approver can sign or reject a release."} | 403 {"success":false,"message":"Only an approver can sign or reject a release."} | 403 {"error":"No access to this project."} | 403 {"success":false,"message":"Only an approver can sign or reject a release."}
GET /api/releases/x1/verify | 401 {"error":"Unauthorized"} | 404 | 404 | 404 | 403 {"error":"No access to this project."} | 404
GET /api/audit/verify | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/releases/x1/pack.zip | 401 {"error":"Unauthorized"} | 404 | 404 | 404 | 403 {"error":"No access to this project."} | 404
GET /api/releases/x1/report.html | 401 {"error":"Unauthorized"} | 404 | 404 | 404 | 403 {"error":"No access to this project."} | 404
GET /api/secrets/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"No access to this project."} | 200
PUT /api/secrets/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"No access to this project."} | 200
POST /api/secrets/test | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"No access to this project."} | 200
GET /api/vault/fields | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 200 | 200 | 403 {"error":"No access to this project."} | 200
POST /api/workflows/x1/resolve | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 404 | 404 | 403 {"error":"No access to this project."} | 404
POST /api/admin/restart | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"No access to this project."} | -
POST /api/admin/reinstall-browsers | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | - | - | -
POST /api/admin/install-dependencies | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | - | - | -
GET /api/admin/install/status | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
GET /api/dependencies | 401 {"error":"Unauthorized"} | 200 | 200 | 200 | 403 {"error":"No access to this project."} | 200
GET /api/admin/notifications/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
PUT /api/admin/notifications/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
GET /api/admin/notifications/status | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/admin/notifications/test | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/admin/notifications/test-channel | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 404 | 403 {"error":"No access to this project."} | 404
GET /api/admin/grafana/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"No access to this project."} | 200
PUT /api/admin/grafana/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"No access to this project."} | 200
POST /api/admin/grafana/test | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 403 {"error":"No access to this project."} | 200
GET /metrics | 404 | 404 | 404 | 404 | 404 | 404
GET /api/admin/xray/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
PUT /api/admin/xray/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/admin/xray/test | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
GET /api/admin/xray/status | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/admin/xray/push/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 400 | 403 {"error":"No access to this project."} | 400
GET /api/admin/reportportal/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
PUT /api/admin/reportportal/config | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
POST /api/admin/reportportal/test | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
GET /api/admin/reportportal/status | 401 {"error":"Unauthorized"} | 403 {"error":"Forbidden"} | 403 {"error":"Forbidden"} | 200 | 403 {"error":"No access to this project."} | 200
)";

// Runs the whole dashboard table against one live server. Calls that pass the gate really act, so
// a row can leave something behind for the rows after it, and the order of the table is part of
// the result.
TEST(AccessMatrix, EveryDashboardRouteAgainstEveryCaller) {
  // The first three accounts share the served project and differ only in their role. Otto has
  // ada's role with a different project, which separates the project check from the role check.
  // Sam has no project list and is still let in everywhere his role is enough.
  test_support::AdminServer server({account("vera", "viewer", std::vector<std::string>{"shop"}),
                                    account("eli", "executor", std::vector<std::string>{"shop"}),
                                    account("ada", "admin", std::vector<std::string>{"shop"}),
                                    account("otto", "admin", std::vector<std::string>{"other"}),
                                    account("sam", "superAdmin")});
  // Port 0 means the server did not come up. The test ends here with the startup text, because
  // otherwise every cell would differ for that one reason.
  ASSERT_NE(server.port(), 0) << server.startup();
  // Read once before the first call and written back before each one. Only these settings are
  // restored: other effects, such as the number of login attempts, carry over from cell to cell.
  const auto saved = config::settings().load_runner_config(server.instance().path());
  // The order is that of the columns in kDashboard and of the indexes in allowed_from, so the
  // three have to change together. The empty optional is a caller without a login.
  const std::optional<std::string> callers[] = {std::nullopt, "vera", "eli", "ada", "otto", "sam"};
  const std::string got =
      matrix(app::dashboard_routes(), std::size(callers), [&](const auto& row, const std::string& path, std::size_t c) {
        // A logout or an account edit changes the sessions: each call starts from the saved accounts.
        server.instance().save(saved);
        const std::string body = body_of(row.method, path);
        // A GET or DELETE is sent with no body at all, which is not the same request as one with
        // an empty body.
        const auto r = server.call(std::string(row.method), path, callers[c],
                                   body.empty() ? std::nullopt : std::optional<std::string>(body));
        return cell(r.status, r.body);
      });
  // The whole matrix is compared as one text, and a mismatch is shown as a difference by lines. A
  // route added to the table fails here until its line is written down, so nobody can add one
  // without deciding who may call it. The newline in front matches the one after the opening of
  // the raw string.
  EXPECT_EQ("\n" + got, kDashboard);
}

// Columns: no login, vic (viewer), ada (admin), sam (super admin). The refusals name the role that
// is needed: "Admin only." lets ada and sam through, "Super-admin only." just sam. The two POST
// rows for projects answer 422 to everyone, even without a login, because their body is decoded
// before the caller is judged and "{}" does not satisfy it. A bare 400 or 404 again means that the
// gate was passed. The login row stays at 200 here, with four calls instead of the dashboard's
// six.
constexpr const char* kLauncher = R"(
GET / | 200 | 200 | 200 | 200
GET /static/assets/x1 | 404 | 404 | 404 | 404
GET /favicon.svg | 200 | 200 | 200 | 200
GET /favicon.ico | 204 | 204 | 204 | 204
GET /api/mode | 200 | 200 | 200 | 200
GET /api/health | 200 | 200 | 200 | 200
POST /api/auth/login | 200 | 200 | 200 | 200
POST /api/auth/logout | 200 | 200 | 200 | 200
GET /api/auth/me | 401 {"error":"Unauthorized"} | 200 | 200 | 200
POST /api/auth/change-password | 401 {"error":"Unauthorized"} | 200 | 200 | 200
GET /api/launcher/projects | 401 {"error":"Unauthorized"} | 200 | 200 | 200
POST /api/launcher/projects | 422 | 422 | 422 | 422
POST /api/launcher/projects/clone | 422 | 422 | 422 | 422
PUT /api/launcher/projects/clone | 401 {"error":"Unauthorized"} | 403 {"error":"Super-admin only."} | 403 {"error":"Super-admin only."} | 404
GET /api/launcher/ssh-key | 401 {"error":"Unauthorized"} | 403 {"error":"Super-admin only."} | 403 {"error":"Super-admin only."} | 200
POST /api/launcher/ssh-key | 401 {"error":"Unauthorized"} | 403 {"error":"Super-admin only."} | 403 {"error":"Super-admin only."} | 200
PUT /api/launcher/projects/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Super-admin only."} | 403 {"error":"Super-admin only."} | 404
GET /api/launcher/projects-list | 401 {"error":"Unauthorized"} | 403 {"error":"Admin only."} | 200 | 200
GET /api/launcher/users | 401 {"error":"Unauthorized"} | 403 {"error":"Admin only."} | 200 | 200
POST /api/launcher/users | 401 {"error":"Unauthorized"} | 403 {"error":"Admin only."} | 400 | 400
PUT /api/launcher/users/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Admin only."} | 404 | 404
DELETE /api/launcher/users/x1 | 401 {"error":"Unauthorized"} | 403 {"error":"Admin only."} | 404 | 404
)";

// The same matrix for the launcher, which has no column for a wrong project: its refusals go by
// role alone.
TEST(AccessMatrix, EveryLauncherRouteAgainstEveryCaller) {
  config::RunnerConfig cfg;
  // Vic has an empty project list, so his 200 for the project list shows that a login is enough
  // there. Ada belongs to one project and is still refused where a super admin is required.
  cfg.users = {account("vic", "viewer", std::vector<std::string>{}),
               account("ada", "admin", std::vector<std::string>{"one"}), account("sam", "superAdmin")};
  test_support::LauncherApp app(cfg);
  // The order is that of the columns in kLauncher.
  const std::optional<std::string> callers[] = {std::nullopt, "vic", "ada", "sam"};
  const std::string got = matrix(
      launcher::launcher_table(), std::size(callers), [&](const auto& row, const std::string& path, std::size_t c) {
        // Written before each call, since a password change or an account edit in one cell would
        // otherwise alter the next. A failed write becomes the text of the cell, because an ASSERT
        // cannot be used in a lambda that returns a string; the comparison at the end then shows
        // which row it hit.
        if (!config::settings().save_runner_config(app.root(), cfg).ok()) return std::string("settings not saved");
        test_support::LauncherApp::Call call{.method = std::string(row.method), .path = path};
        const std::string body = body_of(row.method, path);
        // Left unset for a GET or DELETE, so that the request has no body.
        if (!body.empty()) call.body = body;
        // A caller without a login sends no cookie header at all, not an empty one.
        if (callers[c]) call.headers.push_back(app.cookie(*callers[c]));
        const auto r = app.call(std::move(call));
        return cell(r.status, r.body);
      });
  EXPECT_EQ("\n" + got, kLauncher);
}

// Columns: no token, a wrong token, the right token. Only the two routes under /api/setup ask for
// it; the pages and icons answer everyone alike. A missing and a wrong token get the same text, so
// the answer does not tell which it was. With the right token the POST reaches the input checks
// and ends in 400 over the empty object.
constexpr const char* kSetup = R"(
GET / | 200 | 200 | 200
GET /setup | 200 | 200 | 200
GET /static/assets/x1 | 404 | 404 | 404
GET /favicon.svg | 200 | 200 | 200
GET /favicon.ico | 204 | 204 | 204
GET /api/mode | 200 | 200 | 200
GET /api/setup/validate-path | 403 {"error":"The setup token is missing or wrong. Use the token printed on the server console."} | 403 {"error":"The setup token is missing or wrong. Use the token printed on the server console."} | 200
POST /api/setup | 403 {"error":"The setup token is missing or wrong. Use the token printed on the server console."} | 403 {"error":"The setup token is missing or wrong. Use the token printed on the server console."} | 400
)";

// The wizard has no accounts, so the callers are told apart by the setup token they send.
TEST(AccessMatrix, EverySetupRouteAgainstEveryCaller) {
  // One wizard serves all cells, with no reset between them. That works because the single POST
  // row is answered 400 even with the right token, so no cell completes the setup.
  test_support::Wizard wizard;
  // The order is that of the columns in kSetup: none, wrong, right.
  const std::optional<std::string> tokens[] = {std::nullopt, std::string(32, '0'), test_support::kSetupToken};
  const std::string got =
      matrix(setup::setup_table(), std::size(tokens), [&](const auto& row, const std::string& path, std::size_t c) {
        const std::string body = body_of(row.method, path);
        // The token is passed beside the body and does not depend on it, so the GET rows carry it
        // too.
        const auto r = wizard.call(std::string(row.method), path,
                                   body.empty() ? std::nullopt : std::optional<std::string>(body), tokens[c]);
        return cell(r.status, r.body);
      });
  EXPECT_EQ("\n" + got, kSetup);
}

// Whatever the row, the router judges a body before the caller: a row whose codec reads
// the body answers a malformed one with the codec's 400 to a caller its gate would refuse,
// and a row that reads none refuses that caller at its gate.
struct Sent {
  std::string method;
  std::string path;
  bool reads_body;
  int status;
  std::string body;
};

// Sends one request per row and returns the rows that answered with another status, one per line;
// an empty text means that all of them behaved. Collecting them shows every wrong row in one run
// instead of just the first. The parameter refused is the status with which this server turns away
// the caller that send stands for.
template <class Row, class Send>
std::string body_before_gate(std::span<const Row> rows, int refused, const Send& send) {
  std::string faults;
  for (const Row& row : rows) {
    // A row open to anyone has no gate that could refuse, and a GET has no body to judge, so
    // neither can show the order of the two checks. DELETE rows stay in: they are sent the
    // malformed body as well and have to meet the same rule.
    if (row.gate == net::Gate::kAnyone || row.method == "GET") continue;
    const std::string path = filled(row.pattern);
    // The rows that restart the server or run the installers are sent here too, without the limit
    // of allowed_from. The caller has no login or token, so the request has to end at the body or
    // at the gate, before anything is started.
    const auto [status, body] = send(std::string(row.method), path);
    // The table's own flag decides. A row that says it reads the body must answer 400 before it
    // looks at the caller; one that says it does not must ignore the broken text and refuse. A
    // flag that does not match the handler shows up as a fault here.
    const int expected = row.reads_body ? 400 : refused;
    if (status != expected) {
      // The body is included because it tells which check gave the answer.
      faults += std::string(row.method) + " " + path + ": " + std::to_string(status) + " " + body + "\n";
    }
  }
  return faults;
}

// Cut off after the colon, so it is not JSON at all. An object that is well formed but incomplete
// would not do: the launcher answers "{}" with 422 on some rows, not with the 400 expected here.
constexpr const char* kMalformed = R"({"name":)";

// Runs the same rule over the tables of all three servers. Each is called as nobody, so a 400 can
// only come from a check made ahead of the gate.
TEST(AccessMatrix, EveryRowJudgesItsBodyBeforeItsGate) {
  // The account is there but no call uses it: each request goes out without a login.
  test_support::AdminServer server({account("sam", "superAdmin")});
  ASSERT_NE(server.port(), 0) << server.startup();
  // The malformed body goes with every method, DELETE included. The return type of the pair is
  // written out so that it holds its own copy of the answer's body.
  const auto sent = [&](const std::string& method, const std::string& path) {
    const auto r = server.call(method, path, std::nullopt, std::string(kMalformed));
    return std::pair<int, std::string>(r.status, r.body);
  };
  // The webhook's token is the row's own resource: its handler checks it (401 too).
  EXPECT_EQ(body_before_gate(app::dashboard_routes(), 401, sent), "");

  config::RunnerConfig cfg;
  cfg.users = {account("sam", "superAdmin")};
  test_support::LauncherApp app(cfg);
  // No cookie header is added to these calls, so the gate's refusal is 401, as in the first column
  // of kLauncher.
  EXPECT_EQ(body_before_gate(launcher::launcher_table(), 401,
                             [&](const std::string& method, const std::string& path) {
                               test_support::LauncherApp::Call call{.method = method, .path = path};
                               call.body = kMalformed;
                               const auto r = app.call(std::move(call));
                               return std::pair<int, std::string>(r.status, r.body);
                             }),
            "");

  test_support::Wizard wizard;
  // The wizard refuses with 403 instead of 401: it has no login, and a missing setup token counts
  // as forbidden.
  EXPECT_EQ(body_before_gate(setup::setup_table(), 403,
                             [&](const std::string& method, const std::string& path) {
                               // The last argument is the token, left out here so that the gate
                               // would refuse the call.
                               const auto r = wizard.call(method, path, std::string(kMalformed), std::nullopt);
                               return std::pair<int, std::string>(r.status, r.body);
                             }),
            "");
}

}  // namespace
