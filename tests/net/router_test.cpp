// Routing: literal segments over captures, captures of one segment and of the rest, HEAD
// by GET, exact paths, and the method fallback's Allow header; and the row contract: the
// body judged first, then the gate, then the handler on the thread its row names, with the
// caller the gate admitted.
#include "net/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

#include "common/record.h"
#include "common/record_table.h"
#include "net/json_extract.h"
#include "net/route_row.h"

#include "net/runtime.h"
#include "net/shape.h"
#include "support/run_async.h"

namespace {

using test_support::run_to_end;

// Every handler answers its own name and the captures it got.
net::Router::Bound named(std::string name) {
  return [name](net::Request, net::PathParams params) -> net::Async<net::Response> {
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
  net::Router router_;
};

// A second route for one method and pattern would silently replace the first; the table
// does not build. Captures named differently still make the same route.
TEST(RouterDeathTest, ATableThatNamesARouteTwiceDoesNotBuild) {
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  const auto build = [](std::string_view method, std::string_view second) {
    net::Router router(&net::catch_all, &net::dashboard_method_fallback);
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
  net::Router signin(&net::not_found, &net::method_fallback);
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

// A table's rows through add_rows: a row runs on the blocking pool, gate and all, unless
// it says it runs on the I/O thread.
struct Probe {
  std::atomic<int> gate_on_io{0};
  std::atomic<int> handler_on_io{0};
  std::atomic<int> handled{0};
};
struct Who {
  std::string name;
};
using ProbeCall = net::Call<Probe, Who>;

net::Async<net::Response> probe_handler(ProbeCall call) {
  if (!net::on_blocking_pool_thread()) ++call.state->handler_on_io;
  // Awaiting blocking work from there resumes on the pool thread again.
  std::function<void()> nothing = [] {};
  co_await net::run_blocking(std::move(nothing));
  if (!net::on_blocking_pool_thread()) ++call.state->handler_on_io;
  ++call.state->handled;
  co_return net::Response::text(200, "ran", "text/plain");
}

net::Async<net::Response> io_handler(ProbeCall) {
  co_return net::Response::text(200, net::on_blocking_pool_thread() ? "pool" : "io", "text/plain");
}

std::optional<net::Response> probe_gate(Probe& probe, const net::Headers& headers, net::Gate) {
  if (!net::on_blocking_pool_thread()) ++probe.gate_on_io;
  if (!headers.get("x-pass")) return net::Response::text(401, "refused", "text/plain");
  return std::nullopt;
}

const net::RouteRow<Probe, Who> kProbeRows[] = {
    {"GET", "/blocking", probe_handler, net::Gate::kSignedIn},
    {"GET", "/io", io_handler, net::Gate::kAnyone, net::Runs::kIoThread},
    {"GET", "/io-gated", io_handler, net::Gate::kSignedIn, net::Runs::kIoThread},
};

TEST(RouteTable, ABlockingHandlerNeverRunsOnAnIoThread) {
  net::Runtime runtime{net::Runtime::Options{.io_threads = 2}};
  auto probe = std::make_shared<Probe>();
  net::Router router(&net::catch_all, &net::dashboard_method_fallback);
  net::add_rows(router, probe, std::span<const net::RouteRow<Probe, Who>>(kProbeRows),
                net::GateCheck<Probe, Who>{&probe_gate});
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
  // Without a cache to answer from, the gate of an I/O-thread row still runs on the pool.
  EXPECT_EQ(call("/io-gated", false).status, 401);
  EXPECT_EQ(call("/io-gated", true).body, "io");
  EXPECT_EQ(probe->gate_on_io.load(), 0);
}

// A pool row with a step from memory: the step runs on the I/O thread once the gate's
// caches admit the caller, and answers or passes; the handler runs on the pool with the
// caller already admitted, and alone where the caches cannot judge.
struct Memo {
  std::atomic<bool> caches_current{true};
  std::atomic<int> gate_checks{0};  // the gate's blocking check
  std::atomic<int> steps{0};
  std::atomic<int> off_thread{0};  // a step on the pool or a handler on an I/O thread
};

net::Admission<Who> memo_gate(Memo& memo, const net::Headers& headers, net::Gate) {
  ++memo.gate_checks;
  const auto name = headers.get("x-user");
  if (!name) return net::Response::text(401, "who?", "text/plain");
  return Who{std::string(*name)};
}

std::optional<net::Admission<Who>> memo_cached(Memo& memo, const net::Headers& headers, net::Gate) {
  if (!memo.caches_current) return std::nullopt;
  const auto name = headers.get("x-user");
  if (!name) return net::Admission<Who>(net::Response::text(401, "who? (cached)", "text/plain"));
  return net::Admission<Who>(Who{std::string(*name)});
}

std::optional<net::Response> memo_step(const net::Call<Memo, Who>& call) {
  if (net::on_blocking_pool_thread()) ++call.state->off_thread;
  ++call.state->steps;
  if (!call.request.headers.get("x-known")) return std::nullopt;
  return net::Response::text(200, "memory " + call.caller.name, "text/plain");
}

net::Async<net::Response> memo_handler(net::Call<Memo, Who> call) {
  if (!net::on_blocking_pool_thread()) ++call.state->off_thread;
  co_return net::Response::text(200, "pool " + call.caller.name, "text/plain");
}

const net::RouteRow<Memo, Who> kMemoRows[] = {
    {"GET", "/memo", memo_handler, net::Gate::kSignedIn, memo_step},
};

TEST(RouteTable, AStepFromMemoryAnswersOnTheIoThreadOrPassesToThePool) {
  net::Runtime runtime{net::Runtime::Options{.io_threads = 2}};
  auto memo = std::make_shared<Memo>();
  net::Router router(&net::catch_all, &net::dashboard_method_fallback);
  net::add_rows(router, memo, std::span<const net::RouteRow<Memo, Who>>(kMemoRows),
                net::GateCheck<Memo, Who>{&memo_gate, &memo_cached});
  struct Case {
    const char* what;
    bool caches_current;
    bool signed_in;
    bool known;
    int status;
    const char* body;
    int steps;        // how often the step ran
    int gate_checks;  // how often the blocking gate ran
  };
  const Case cases[] = {
      {"answered from memory", true, true, true, 200, "memory ann", 1, 0},
      {"passed to the handler, not judged twice", true, true, false, 200, "pool ann", 1, 0},
      {"refused by the caches", true, false, true, 401, "who? (cached)", 0, 0},
      {"caches not current: the handler alone", false, true, true, 200, "pool ann", 0, 1},
      {"caches not current: refused on the pool", false, false, true, 401, "who?", 0, 1},
  };
  for (const Case& c : cases) {
    memo->caches_current = c.caches_current;
    memo->steps = 0;
    memo->gate_checks = 0;
    net::Request request;
    request.method = "GET";
    request.path = "/memo";
    if (c.signed_in) request.headers.add("X-User", "ann");
    if (c.known) request.headers.add("X-Known", "1");
    const auto r = run_to_end(runtime, router.route(std::move(request)));
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.body, c.body) << c.what;
    EXPECT_EQ(memo->steps.load(), c.steps) << c.what;
    EXPECT_EQ(memo->gate_checks.load(), c.gate_checks) << c.what;
  }
  EXPECT_EQ(memo->off_thread.load(), 0);
}

// Every row: the body's codec first (whoever sends it), then the gate, then the handler
// with the decoded body and the admitted caller; a handler can ask the gate again.
struct Door {
  std::atomic<int> gate_runs{0};
  std::atomic<int> handled{0};
  std::atomic<bool> revoked{false};  // every caller refused from now on
};

}  // namespace

namespace router_test {
struct Greeting {
  std::string word;
};
}  // namespace router_test

OMBRIX_TABLE_RECORD(router_test::Greeting);
OMBRIX_FIELDS(router_test::Greeting, std::make_tuple(field("word", &R::word)));

namespace {

using router_test::Greeting;

net::Admission<Who> door_gate(Door& door, const net::Headers& headers, net::Gate) {
  ++door.gate_runs;
  if (door.revoked) return net::Response::text(403, "gone", "text/plain");
  const auto name = headers.get("x-user");
  if (!name) return net::Response::text(401, "who?", "text/plain");
  return Who{std::string(*name)};
}

net::Async<net::Response> greets(net::Call<Door, Who, net::JsonObject<Greeting>> call) {
  ++call.state->handled;
  co_return net::Response::text(200, call.body.value.word + " " + call.caller.name, "text/plain");
}

net::Async<net::Response> takes_bytes(net::Call<Door, Who, net::RawBody> call) {
  ++call.state->handled;
  co_return net::Response::text(200, call.body.bytes + " from " + call.caller.name, "text/plain");
}

// Loses its caller's rights while it works, then asks the gate again.
net::Async<net::Response> rechecks(net::Call<Door, Who> call) {
  call.state->revoked = true;
  auto again = call.recheck();
  call.state->revoked = false;
  if (!again.ok()) co_return std::move(again).error();
  co_return net::Response::text(200, "still " + again->name, "text/plain");
}

net::Async<net::Response> open_door(net::Call<Door, Who> call) {
  ++call.state->handled;
  co_return net::Response::text(200, "open to '" + call.caller.name + "'", "text/plain");
}

const net::RouteRow<Door, Who> kDoorRows[] = {
    {"POST", "/greet", greets, net::Gate::kSignedIn},
    {"POST", "/bytes", takes_bytes, net::Gate::kSignedIn},
    {"POST", "/again", rechecks, net::Gate::kSignedIn},
    {"POST", "/open", open_door, net::Gate::kAnyone},
};

TEST(RouteTable, TheBodyIsJudgedBeforeTheGateAndTheHandlerGetsBoth) {
  net::Runtime runtime{net::Runtime::Options{.io_threads = 2}};
  auto door = std::make_shared<Door>();
  net::Router router(&net::catch_all, &net::dashboard_method_fallback);
  net::add_rows(router, door, std::span<const net::RouteRow<Door, Who>>(kDoorRows),
                net::GateCheck<Door, Who>{&door_gate});
  struct Case {
    const char* path;
    const char* user;  // none: no session
    const char* type;  // none: no Content-Type
    std::string body;
    int status;
    const char* answer;
    int gate_runs;
    int handled;
  };
  const Case cases[] = {
      {"/greet", "ann", "application/json", R"({"word":"hello"})", 200, "hello ann", 1, 1},
      {"/greet", nullptr, "application/json", R"({"word":"hello"})", 401, "who?", 1, 0},
      // A body the codec refuses is answered before anyone is asked who sends it.
      {"/greet", nullptr, nullptr, "", 415, R"({"error":"Expected a JSON request body."})", 0, 0},
      {"/greet", nullptr, "application/json", "[1]", 400, R"({"error":"The request body must be a JSON object."})", 0,
       0},
      {"/greet", nullptr, "application/json", R"({"word":1})", 422, nullptr, 0, 0},
      {"/greet", "ann", "application/json", std::string(net::kDefaultJsonBodyLimit + 1, ' '), 413, nullptr, 0, 0},
      {"/bytes", "bob", "text/plain", "any\xff bytes", 200, "any\xff bytes from bob", 1, 1},
      {"/bytes", nullptr, "text/plain", "x", 401, "who?", 1, 0},
      // Asked again, the gate gives its new verdict.
      {"/again", "ann", nullptr, "", 403, "gone", 2, 0},
      // A row open to anyone asks no gate and admits nobody in particular.
      {"/open", "ann", "application/json", "not json", 200, "open to ''", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + (c.user ? c.user : "-") + " " + c.body.substr(0, 20));
    door->gate_runs = 0;
    door->handled = 0;
    net::Request request;
    request.method = "POST";
    request.path = c.path;
    request.body = c.body;
    if (c.type) request.headers.add("Content-Type", c.type);
    if (c.user) request.headers.add("X-User", c.user);
    const net::Response r = run_to_end(runtime, router.route(std::move(request)));
    EXPECT_EQ(r.status, c.status);
    if (c.answer) {
      EXPECT_EQ(r.body_bytes(), c.answer);
    }
    EXPECT_EQ(door->gate_runs.load(), c.gate_runs);
    EXPECT_EQ(door->handled.load(), c.handled);
  }
}

}  // namespace
