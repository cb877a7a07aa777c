// Request routing: methods and path patterns to handlers, with the fallbacks of the answer
// shape (net/shape.h) for paths that no route names and for methods a named path does not
// route.
//
// A pattern is literal text in which a segment "{name}" captures one non-empty path
// segment and a final segment "{*name}" captures the non-empty rest, slashes included. A
// literal segment wins over a capture at the same place whatever the order of
// registration; paths match exactly (no trailing-slash or case folding). HEAD is answered
// by a path's GET handler (the server leaves the body out). When a method fallback
// answers, the router adds an "Allow" header naming the path's methods. Captures are
// handed over as received, not percent-decoded.
//
// Every application (the dashboard, the launcher, the setup wizard) serves one table of
// `RouteRow` rows, each handler of the one signature `TableFn<State>`. A row declares who
// may call it (`Gate`), which the router checks with the application's `GateCheck`, and
// hands the handler the caller the gate let through (`PathParams::admit`), so a handler
// never looks the caller up again and cannot pass another gate than its row's; and where
// the handler runs (`Runs`): a handler declared blocking runs on a blocking-pool thread
// from its first line to its last, so blocking work reaches the pool by construction. A
// built router is immutable and may serve from any number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "config/user.h"
#include "dashboard/app_state.h"
#include "net/async.h"
#include "net/http_server.h"
#include "net/http_types.h"
#include "net/refusal.h"

namespace dashboard {

using net::Async;
using net::Handler;
using net::Headers;
using net::OrRefusal;
using net::Request;
using net::Response;

// A gate's verdict on one request: the caller it let through, or the refusal to answer.
// The caller is the signed-in account; a gate that asks for no account (kAnyone,
// kTokenHolder, a token check) lets through an empty one (no username, no role).
using Admission = common::Result<config::User, Response>;

// The verdict of a gate that only refuses: its refusal, else an empty caller.
Admission admission_of(std::optional<Response> refused);

namespace detail {
struct Admit;
}

// What the router hands a handler with its request: the captures of the path and the
// caller its row's gate admits. Copies share one admission.
struct PathParams {
  std::vector<std::pair<std::string, std::string>> items;
  std::optional<std::string_view> get(std::string_view name) const;
  // The capture percent-decoded; 400 with the plain-text reason "Failed to decode param
  // '<raw>'" when an escape is broken or the bytes are not UTF-8 (a missing capture reads
  // as the empty text).
  OrRefusal<std::string> decoded(std::string_view name) const;

  // The caller the row's declared gate lets through, or its refusal to answer as is. For
  // GET and HEAD, and in an application that is not bodies_first, the router ran the gate
  // before the handler and this hands over that verdict. For another method of a
  // bodies_first application the first call runs the gate (it may block: call it on the
  // blocking pool), after the handler has judged the body, and later calls hand over the
  // same verdict; a handler of such a row that answers 2xx without having called it is a
  // fault the router answers 500. A row open to anyone admits an empty caller; a
  // PathParams the router did not make admits nobody (500).
  Admission admit() const;
  // The row's gate run again, for a handler that acts for its caller after a long wait
  // (the caller's account or role may have changed meanwhile); later admit() calls hand
  // over the new verdict. Where the router ran the gate itself, the verdict it has. Blocking.
  Admission readmit() const;
  // Whether admit() hands over a verdict already given (it runs no gate and never blocks).
  bool admitted() const;

  std::shared_ptr<detail::Admit> admission;  // the router's, per request
};

// Who may call a route. kSignedIn and above: a signed-in caller the application lets
// through (the dashboard: its project gate too), with at least that role; kTokenHolder: the
// holder of a token (a session does not count there), checked by the application's gate or,
// where the token names the row's resource, by the handler.
enum class Gate { kAnyone, kTokenHolder, kSignedIn, kExecutor, kAdmin, kSuperAdmin };

// Where a row's handler runs. kIoThread: on an I/O thread; the handler only reads caches
// and hands any blocking work to the pool itself (net/blocking.h). kBlockingPool: on a
// blocking-pool thread, gate included (net::run_on_blocking_pool).
enum class Runs { kIoThread, kBlockingPool };

// The one signature of a route handler of a table over `State`; a header declares each
// handler in one line, `dashboard::RouteFn api_name;` (the launcher's and the wizard's
// tables name theirs `LauncherFn` and `SetupFn`).
template <class State>
using TableFn = Async<Response>(std::shared_ptr<State> state, Request request, PathParams params);
template <class State>
using TableHandler = TableFn<State>*;

// One row of a route table of an application over `State`.
template <class State>
struct RouteRow {
  std::string_view method;
  std::string_view pattern;
  TableHandler<State> handler;
  Gate gate = Gate::kAnyone;
  Runs runs = Runs::kIoThread;
};

using Route = RouteRow<AppState>;
using RouteFn = TableFn<AppState>;
using RouteHandler = TableHandler<AppState>;

// An application's gate: the verdict on a request for a row's `gate`. `check` may block
// (the router calls it on the blocking pool); a gate that knows accounts answers the caller
// it admits, one that admits no account (a token, a plain check) may answer only its
// refusal. `cached`, when given, answers the same from caches alone (it may stat files), or
// nothing when the caches cannot answer; the router calls it on the I/O thread first.
//
// An application whose handlers judge a request body before the caller (a malformed body
// is refused first, whoever sends it) sets `bodies_first`: the router then runs the gate
// itself only for GET and HEAD, and for other methods hands the handler the gate to run
// after reading the body (PathParams::admit); the access-matrix test holds every row to its
// declared gate.
template <class State>
struct GateCheck {
  class Check {
   public:
    using Admits = Admission (*)(State& state, const Headers& headers, Gate gate);
    using Refuses = std::optional<Response> (*)(State& state, const Headers& headers, Gate gate);
    Check(Admits admits) : admits_(admits) {}
    Check(Refuses refuses) : refuses_(refuses) {}
    Admission operator()(State& state, const Headers& headers, Gate gate) const {
      return admits_ != nullptr ? admits_(state, headers, gate) : admission_of(refuses_(state, headers, gate));
    }

   private:
    Admits admits_ = nullptr;
    Refuses refuses_ = nullptr;
  };
  Check check;
  std::optional<Admission> (*cached)(State& state, const Headers& headers, Gate gate) = nullptr;
  bool bodies_first = false;
};

// A fallback: the answer for the request's method and path.
using Fallback = Response (*)(std::string_view method, std::string_view path);

class Router {
 public:
  using Bound = std::function<Async<Response>(Request, PathParams)>;

  // `path_fallback` answers paths that no route names; `method_fallback` answers a method
  // that a named path does not route, unless the path was added with a fallback of its own.
  Router(Fallback path_fallback, Fallback method_fallback);

  // Adds a route. A second route for the same method and pattern (captures named alike or
  // not) ends the process with a line naming it: a table must name each route once.
  void add(std::string_view method, std::string_view pattern, Bound handler, Fallback method_fallback = nullptr);
  // Adds every route of `other`, each path keeping the method fallback it had there.
  void merge(const Router& other);

  Async<Response> route(Request request) const;
  // The router as a server handler (the router is shared, not copied).
  static Handler handler(std::shared_ptr<const Router> router);

  struct Node;

 private:
  struct Entry {
    std::string method;
    std::string pattern;
    Bound handler;
    Fallback method_fallback;
  };
  std::shared_ptr<Node> root_;
  std::vector<Entry> entries_;  // as added, for merge
  Fallback path_fallback_;
  Fallback method_fallback_;
};

// One table row served: the gate of the row, then its handler, each where the row says,
// and the check that a handler the router did not gate for admitted its caller. Not a
// template: what a table's State adds is bound into the callables.
struct BoundRow {
  Gate gate = Gate::kAnyone;
  Runs runs = Runs::kIoThread;
  bool bodies_first = false;
  std::string what;  // "<method> <pattern>", for the log
  std::function<Admission(const Headers&)> check;
  std::function<std::optional<Admission>(const Headers&)> cached;  // may be empty
  std::function<Async<Response>(Request, PathParams)> handler;
};
Async<Response> serve_row(const BoundRow& row, Request request, PathParams params);

// `row` of an application over `state` gated by `gate`, ready to serve.
template <class State>
std::shared_ptr<const BoundRow> bind_row(std::shared_ptr<State> state, const RouteRow<State>& row,
                                         GateCheck<State> gate) {
  const TableHandler<State> fn = row.handler;
  const Gate g = row.gate;
  auto bound = std::make_shared<BoundRow>();
  bound->gate = g;
  bound->runs = row.runs;
  bound->bodies_first = gate.bodies_first;
  bound->what = std::string(row.method) + " " + std::string(row.pattern);
  bound->check = [state, g, gate](const Headers& headers) { return gate.check(*state, headers, g); };
  if (gate.cached != nullptr) {
    bound->cached = [state, g, gate](const Headers& headers) { return gate.cached(*state, headers, g); };
  }
  bound->handler = [state, fn](Request r, PathParams p) { return fn(state, std::move(r), std::move(p)); };
  return bound;
}

// Adds every row of `rows` to `router`, each gated by `gate` over `state`.
template <class State>
void add_rows(Router& router, std::shared_ptr<State> state, std::span<const RouteRow<State>> rows,
              GateCheck<State> gate) {
  for (const RouteRow<State>& row : rows) {
    router.add(row.method, row.pattern, [bound = bind_row(state, row, gate)](Request request, PathParams params) {
      return serve_row(*bound, std::move(request), std::move(params));
    });
  }
}

// Every request through `inner` with the JSON body limit `bytes` attached (the launcher's
// and the setup wizard's larger limit).
Handler with_json_body_limit(Handler inner, std::size_t bytes);

// The dashboard's router over the state: the rows of `routes`, the dashboard fallbacks, and
// the outer answer shape around everything.
Handler router(std::shared_ptr<AppState> state, std::span<const Route> routes);

// The dashboard's gate (dashboard/access.h) as a table's GateCheck.
GateCheck<AppState> dashboard_gate();

}  // namespace dashboard
