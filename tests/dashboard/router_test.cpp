// Routing: literal segments over captures, captures of one segment and of the rest, HEAD
// by GET, exact paths, and the method fallback's Allow header.
#include "dashboard/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "net/runtime.h"
#include "net/shape.h"
#include "support/run_async.h"

namespace {

using test_support::run_to_end;

// Every handler answers its own name and the captures it got.
dashboard::Router::Bound named(std::string name) {
  return [name](net::Request, dashboard::PathParams params) -> net::Async<net::Response> {
    std::string body = name;
    for (const auto& [k, v] : params.items) body += " " + k + "=" + v;
    co_return net::Response::text(200, body, "text/plain");
  };
}

class RouterTest : public testing::Test {
 protected:
  RouterTest() : router_(&net::catch_all, &net::dashboard_method_fallback) {
    router_.add("GET", "/api/runs/{id}", named("detail"));
    router_.add("GET", "/api/runs/diff", named("diff"));
    router_.add("DELETE", "/api/run/queue/{id}", named("cancel"));
    router_.add("DELETE", "/api/run/queue/clear", named("cancel-clear"));
    router_.add("POST", "/api/run/queue/clear", named("clear"));
    router_.add("GET", "/api/reports/active", named("active"));
    router_.add("GET", "/api/reports/{id}/files/{*path}", named("file"));
    router_.add("POST", "/api/run", named("run"));
    router_.add("GET", "/", named("shell"));
  }
  net::Response get(std::string method, std::string path) {
    net::Request request;
    request.method = std::move(method);
    request.path = std::move(path);
    return run_to_end(runtime_, router_.route(std::move(request)));
  }
  net::Runtime runtime_{net::Runtime::Options{.io_threads = 2}};
  dashboard::Router router_;
};

// A second route for one method and pattern would silently replace the first; the table
// does not build. Captures named differently still make the same route.
TEST(RouterDeathTest, ATableThatNamesARouteTwiceDoesNotBuild) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const auto build = [](std::string_view method, std::string_view second) {
    dashboard::Router router(&net::catch_all, &net::dashboard_method_fallback);
    router.add("GET", "/api/runs/{id}", named("detail"));
    router.add("POST", "/api/runs/{id}", named("post"));
    router.add("GET", "/api/reports/{id}/files/{*path}", named("file"));
    router.add(method, second, named("again"));
  };
  EXPECT_DEATH(build("GET", "/api/runs/{id}"), "Two routes for GET /api/runs/\\{id\\}");
  EXPECT_DEATH(build("GET", "/api/runs/{run}"), "Two routes for GET /api/runs/\\{run\\}");
  EXPECT_DEATH(build("GET", "/api/reports/{run}/files/{*rest}"), "Two routes for GET /api/reports");
  build("DELETE", "/api/runs/{id}");
  build("GET", "/api/runs/{id}/steps");
}

TEST_F(RouterTest, ChoosesTheHandler) {
  const std::tuple<std::string, std::string, std::string> cases[] = {
      {"GET", "/api/runs/diff", "diff"},
      {"GET", "/api/runs/123", "detail id=123"},
      {"DELETE", "/api/run/queue/clear", "cancel-clear"},
      {"DELETE", "/api/run/queue/abc", "cancel id=abc"},
      {"POST", "/api/run/queue/clear", "clear"},
      {"GET", "/api/reports/active", "active"},
      {"GET", "/api/reports/7/files/a/b/c.html", "file id=7 path=a/b/c.html"},
      {"GET", "/api/reports/active/files/x", "file id=active path=x"},
      {"HEAD", "/api/runs/diff", "diff"},
      {"GET", "/", "shell"},
  };
  for (const auto& [method, path, body] : cases) {
    const auto r = get(method, path);
    EXPECT_EQ(r.status, 200) << method << " " << path;
    EXPECT_EQ(r.body, body) << method << " " << path;
  }
}

TEST_F(RouterTest, UnroutedPathsAndMethodsFallBack) {
  // No trailing-slash or case folding, no empty capture: the path fallback.
  for (const std::string path : {"/api/runs/", "/api/Runs/diff", "/api/reports/7/files/", "/api/runs/1/x"}) {
    const auto r = get("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_FALSE(r.headers.has("allow")) << path;
  }
  // A named path without the method: its method fallback, with the path's methods.
  const auto wrong = get("GET", "/api/run");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(wrong.headers.get("allow"), "POST");
  const auto options = get("OPTIONS", "/api/run/queue/clear");
  ASSERT_TRUE(options.options_answer);
  EXPECT_EQ(options.headers.get("allow"), "DELETE,POST");
  EXPECT_EQ(get("OPTIONS", "/api/runs/diff").headers.get("allow"), "GET,HEAD");
}

TEST_F(RouterTest, MergedPathsKeepTheirOwnMethodFallback) {
  dashboard::Router signin(&net::not_found, &net::method_fallback);
  signin.add("GET", "/api/auth/methods", named("methods"));
  router_.merge(signin);
  EXPECT_EQ(get("GET", "/api/auth/methods").body, "methods");
  // The sign-in path answers OPTIONS with its own fallback (no client-path methods) ...
  const auto options = net::shape_answer("OPTIONS", "/api/auth/methods", get("OPTIONS", "/api/auth/methods"));
  EXPECT_EQ(options.body, "GET, HEAD");
  const auto post = get("POST", "/api/auth/methods");
  EXPECT_EQ(post.status, 404);
  // ... while the dashboard's own paths keep the dashboard's.
  EXPECT_EQ(get("GET", "/runs").status, 200);
}

// A table's rows through add_rows: the gate runs before the handler, and a handler declared
// blocking runs, gate and all, on a blocking-pool thread, never on an I/O thread.
struct Probe {
  std::atomic<int> gate_on_io{0};
  std::atomic<int> handler_on_io{0};
  std::atomic<int> handled{0};
};

net::Async<net::Response> probe_handler(std::shared_ptr<Probe> probe, net::Request, dashboard::PathParams) {
  if (!net::on_blocking_pool_thread()) ++probe->handler_on_io;
  // Awaiting blocking work from there resumes on the pool thread again.
  std::function<void()> nothing = [] {};
  co_await net::run_blocking(std::move(nothing));
  if (!net::on_blocking_pool_thread()) ++probe->handler_on_io;
  ++probe->handled;
  co_return net::Response::text(200, "ran", "text/plain");
}

net::Async<net::Response> io_handler(std::shared_ptr<Probe>, net::Request, dashboard::PathParams) {
  co_return net::Response::text(200, net::on_blocking_pool_thread() ? "pool" : "io", "text/plain");
}

std::optional<net::Response> probe_gate(Probe& probe, const net::Headers& headers, dashboard::Gate) {
  if (!net::on_blocking_pool_thread()) ++probe.gate_on_io;
  if (!headers.get("x-pass")) return net::Response::text(401, "refused", "text/plain");
  return std::nullopt;
}

constexpr dashboard::RouteRow<Probe> kProbeRows[] = {
    {"GET", "/blocking", probe_handler, dashboard::Gate::kSignedIn, dashboard::Runs::kBlockingPool},
    {"GET", "/io", io_handler, dashboard::Gate::kAnyone},
};

TEST(RouteTable, ABlockingHandlerNeverRunsOnAnIoThread) {
  net::Runtime runtime{net::Runtime::Options{.io_threads = 2}};
  auto probe = std::make_shared<Probe>();
  dashboard::Router router(&net::catch_all, &net::dashboard_method_fallback);
  dashboard::add_rows(router, probe, std::span<const dashboard::RouteRow<Probe>>(kProbeRows),
                      dashboard::GateCheck<Probe>{&probe_gate});
  const auto call = [&](std::string path, bool pass) {
    net::Request request;
    request.method = "GET";
    request.path = std::move(path);
    if (pass) request.headers.add("X-Pass", "1");
    return run_to_end(runtime, router.route(std::move(request)));
  };
  EXPECT_EQ(call("/blocking", false).status, 401);
  EXPECT_EQ(probe->handled.load(), 0);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(call("/blocking", true).body, "ran");
  EXPECT_EQ(probe->handled.load(), 20);
  EXPECT_EQ(probe->handler_on_io.load(), 0);
  EXPECT_EQ(probe->gate_on_io.load(), 0);
  EXPECT_EQ(call("/io", false).body, "io");
}

// A body-first application: the router gates GET itself and hands other methods the row's
// gate to run after the body; a handler of such a row that answers 2xx without admitting
// is a fault answered 500, and every handler gets the caller the gate let through.
struct Caller {
  std::atomic<int> gate_runs{0};
  std::atomic<bool> revoked{false};  // every caller refused from now on
};

dashboard::Admission caller_gate(Caller& probe, const net::Headers& headers, dashboard::Gate) {
  ++probe.gate_runs;
  if (probe.revoked) return net::Response::text(403, "gone", "text/plain");
  const auto name = headers.get("x-user");
  if (!name) return net::Response::text(401, "who?", "text/plain");
  config::User user;
  user.username = std::string(*name);
  return user;
}

// Answers the admitted caller's name, or the refusal.
net::Async<net::Response> greets(std::shared_ptr<Caller>, net::Request, dashboard::PathParams params) {
  auto caller = params.admit();
  if (!caller.ok()) co_return std::move(caller).error();
  co_return net::Response::text(200, "hello " + caller->username, "text/plain");
}

// Forgets the gate.
net::Async<net::Response> forgets(std::shared_ptr<Caller>, net::Request, dashboard::PathParams) {
  co_return net::Response::text(200, "done", "text/plain");
}

// Refuses its body before anyone is admitted.
net::Async<net::Response> judges_body(std::shared_ptr<Caller>, net::Request request, dashboard::PathParams params) {
  if (request.body != "ok") co_return net::Response::text(400, "bad body", "text/plain");
  co_return co_await greets(nullptr, std::move(request), std::move(params));
}

// Admits, loses its caller's rights while it works, then asks the gate again.
net::Async<net::Response> readmits(std::shared_ptr<Caller> probe, net::Request, dashboard::PathParams params) {
  if (auto first = params.admit(); !first.ok()) co_return std::move(first).error();
  probe->revoked = true;
  auto again = params.readmit();
  probe->revoked = false;
  if (!again.ok()) co_return std::move(again).error();
  co_return net::Response::text(200, "still " + params.admit()->username, "text/plain");
}

constexpr dashboard::RouteRow<Caller> kCallerRows[] = {
    {"GET", "/greet", greets, dashboard::Gate::kSignedIn},
    {"POST", "/greet", greets, dashboard::Gate::kSignedIn, dashboard::Runs::kBlockingPool},
    {"GET", "/forget", forgets, dashboard::Gate::kSignedIn},
    {"POST", "/forget", forgets, dashboard::Gate::kSignedIn},
    {"POST", "/open", forgets, dashboard::Gate::kAnyone},
    {"POST", "/judge", judges_body, dashboard::Gate::kSignedIn},
    {"GET", "/again", readmits, dashboard::Gate::kSignedIn},
    {"POST", "/again", readmits, dashboard::Gate::kSignedIn},
};

TEST(RouteTable, HandlersGetTheAdmittedCallerAndCannotSkipTheGate) {
  net::Runtime runtime{net::Runtime::Options{.io_threads = 2}};
  auto probe = std::make_shared<Caller>();
  dashboard::Router router(&net::catch_all, &net::dashboard_method_fallback);
  dashboard::add_rows(router, probe, std::span<const dashboard::RouteRow<Caller>>(kCallerRows),
                      dashboard::GateCheck<Caller>{&caller_gate, nullptr, true});
  struct Case {
    const char* method;
    const char* path;
    const char* user;  // none: no session
    const char* body;
    int status;
    const char* answer;
    int gate_runs;
  };
  const Case cases[] = {
      {"GET", "/greet", "ann", "", 200, "hello ann", 1},
      {"GET", "/greet", nullptr, "", 401, "who?", 1},
      {"POST", "/greet", "bob", "", 200, "hello bob", 1},
      {"POST", "/greet", nullptr, "", 401, "who?", 1},
      // The router gated the GET: nothing left to forget.
      {"GET", "/forget", "ann", "", 200, "done", 1},
      {"GET", "/forget", nullptr, "", 401, "who?", 1},
      // A body-first row answering 2xx without admitting is refused, whoever calls.
      {"POST", "/forget", "ann", "", 500, nullptr, 0},
      {"POST", "/forget", nullptr, "", 500, nullptr, 0},
      {"POST", "/open", nullptr, "", 200, "done", 0},
      // The body is judged first; the gate runs only for a body that passes.
      {"POST", "/judge", nullptr, "nope", 400, "bad body", 0},
      {"POST", "/judge", nullptr, "ok", 401, "who?", 1},
      {"POST", "/judge", "cy", "ok", 200, "hello cy", 1},
      // Asked again, a gate the handler runs gives its new verdict; one the router ran
      // before the handler keeps the verdict it gave.
      {"POST", "/again", "ann", "", 403, "gone", 2},
      {"GET", "/again", "ann", "", 200, "still ann", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path + " " + (c.user ? c.user : "-") + " " + c.body);
    probe->gate_runs = 0;
    net::Request request;
    request.method = c.method;
    request.path = c.path;
    request.body = c.body;
    if (c.user) request.headers.add("X-User", c.user);
    testing::internal::CaptureStderr();
    const net::Response r = run_to_end(runtime, router.route(std::move(request)));
    const std::string logged = testing::internal::GetCapturedStderr();
    EXPECT_EQ(r.status, c.status);
    if (c.answer) {
      EXPECT_EQ(r.body_bytes(), c.answer);
    }
    EXPECT_EQ(probe->gate_runs.load(), c.gate_runs);
    // The fault names its row in the log; nothing else is logged.
    EXPECT_EQ(logged, c.status == 500 ? "  Route POST /forget answered without admitting its caller\n" : "");
  }
}

}  // namespace
