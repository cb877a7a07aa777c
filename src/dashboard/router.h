// The dashboard's route rows over its state (`AppState`) and its caller (the signed-in
// account), and the dashboard's router: the rows of the table served with the dashboard's
// gate (dashboard/access.h), its fallbacks and the outer answer shape. The row contract is
// net/route_row.h; a handler header declares each handler in one line, `dashboard::CallFn<>
// api_name;` (with its body codec as the parameter: `dashboard::CallFn<net::JsonObject<T>>`).
#pragma once

#include <memory>
#include <optional>
#include <span>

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
using net::PathParams;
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

// The dashboard's router over the state: the rows of `routes`, the dashboard fallbacks, and
// the outer answer shape around everything.
Handler router(std::shared_ptr<AppState> state, std::span<const Route> routes);

// The dashboard's gate (dashboard/access.h) as a table's GateCheck.
GateCheck<AppState> dashboard_gate();

}  // namespace dashboard
