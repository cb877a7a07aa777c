// Older-form dashboard rows: the router gates GET itself and hands other methods the row's
// gate to run after the body; a handler of such a row that answers 2xx without admitting
// is a fault answered 500, and every handler gets the caller the gate let through.
#include "dashboard/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "net/runtime.h"
#include "net/shape.h"
#include "support/run_async.h"

namespace {

using test_support::run_to_end;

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

const net::RouteRow<Caller, config::User> kCallerRows[] = {
    {"GET", "/greet", greets, dashboard::Gate::kSignedIn},
    {"POST", "/greet", greets, dashboard::Gate::kSignedIn, dashboard::Runs::kBlockingPool},
    {"GET", "/forget", forgets, dashboard::Gate::kSignedIn},
    {"POST", "/forget", forgets, dashboard::Gate::kSignedIn},
    {"POST", "/open", forgets, dashboard::Gate::kAnyone},
    {"POST", "/judge", judges_body, dashboard::Gate::kSignedIn},
};

TEST(RouteTable, HandlersGetTheAdmittedCallerAndCannotSkipTheGate) {
  net::Runtime runtime{net::Runtime::Options{.io_threads = 2}};
  auto probe = std::make_shared<Caller>();
  net::Router router(&net::catch_all, &net::dashboard_method_fallback);
  net::add_rows(router, probe, std::span<const net::RouteRow<Caller, config::User>>(kCallerRows),
                net::GateCheck<Caller, config::User>{&caller_gate});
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
