// The dashboard's route rows over its state (`AppState`) and its caller (the signed-in
// account), and the dashboard's router: the rows of the table served with the dashboard's
// gate (dashboard/access.h), its fallbacks and the outer answer shape. The row contract is
// net/route_row.h; a handler header declares each handler in one line, `dashboard::CallFn<>
// api_name;` (with its body codec as the parameter: `dashboard::CallFn<net::JsonObject<T>>`).
//
// Handlers of the older form (`RouteFn`: state, request, captures) judge their body
// themselves and then ask for their caller (`PathParams::admit`); the router runs their
// row's gate before them only for GET and HEAD.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/user.h"
#include "dashboard/app_state_fwd.h"
#include "net/async.h"
#include "net/http_server.h"
#include "net/http_types.h"
#include "net/refusal.h"
#include "net/route_row.h"
#include "net/router.h"

namespace dashboard {

using net::Async;
using net::Gate;
using net::Handler;
using net::Headers;
using net::OrRefusal;
using net::Request;
using net::Response;
using net::Runs;

using Admission = net::Admission<config::User>;
using Route = net::RouteRow<AppState, config::User>;
template <class Body = net::NoBody>
using Call = net::Call<AppState, config::User, Body>;
template <class Body = net::NoBody>
using CallFn = net::CallFn<AppState, config::User, Body>;
template <class State>
using GateCheck = net::GateCheck<State, config::User>;

// The verdict of a gate that only refuses: its refusal, else an empty caller.
inline Admission admission_of(std::optional<Response> refused) {
  return net::admission_of<config::User>(std::move(refused));
}

namespace detail {
// One request's admission: the verdict once known, else the gate that gives it.
struct Admit {
  std::mutex lock;
  std::optional<Admission> verdict;
  std::function<Admission()> run;
  bool asked = false;
};
}  // namespace detail

// The captures of an older-form handler, with the caller its row's gate admits. Copies
// share one admission.
struct PathParams : net::PathParams {
  // The caller the row's declared gate lets through, or its refusal to answer as is. For
  // GET and HEAD the router ran the gate before the handler and this hands over that
  // verdict; for another method the first call runs the gate (it may block), after the
  // handler has judged the body, and later calls hand over the same verdict; a handler that
  // answers 2xx without having called it is a fault the router answers 500. A row open to
  // anyone admits an empty caller; a PathParams the router did not make admits nobody (500).
  Admission admit() const;
  // Whether admit() hands over a verdict already given (it runs no gate and never blocks).
  bool admitted() const;

  std::shared_ptr<detail::Admit> admission;  // the router's, per request
};

template <class State>
using TableFn = Async<Response>(std::shared_ptr<State> state, Request request, PathParams params);
using RouteFn = TableFn<AppState>;

// One older-form row served over the gate of its application, on the blocking pool.
Async<Response> serve_older(Gate gate, std::string what, std::function<Admission(const Headers&)> check,
                            std::function<Async<Response>(Request, PathParams)> handler, Request request,
                            net::PathParams params);

// The dashboard's router over the state: the rows of `routes`, the dashboard fallbacks, and
// the outer answer shape around everything.
Handler router(std::shared_ptr<AppState> state, std::span<const Route> routes);

// The dashboard's gate (dashboard/access.h) as a table's GateCheck.
GateCheck<AppState> dashboard_gate();

}  // namespace dashboard

template <class State>
struct net::RowServe<State, config::User, dashboard::TableFn<State>> {
  static Async<Response> serve(const BoundRow<State, config::User>& bound, Request request, PathParams params) {
    dashboard::TableFn<State>* fn = bound.row.template handler<dashboard::TableFn<State>>();
    auto state = bound.state;
    auto check = [state, gate = bound.gate, g = bound.row.gate](const Headers& headers) {
      return gate.check(*state, headers, g);
    };
    auto handler = [state, fn](Request r, dashboard::PathParams p) { return fn(state, std::move(r), std::move(p)); };
    std::string what = std::string(bound.row.method) + " " + std::string(bound.row.pattern);
    co_return co_await dashboard::serve_older(bound.row.gate, std::move(what), std::move(check), std::move(handler),
                                              std::move(request), std::move(params));
  }
};
