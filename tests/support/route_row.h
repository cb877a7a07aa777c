// A handler called the way its table's router calls it: through the row that names it, so
// the row's body codec, its gate (the application's GateCheck) and its thread are what they
// are when served, and the handler gets the caller the gate admitted. A handler no row
// names answers 500 "the handler is in no row of the table".
#pragma once

#include <memory>
#include <span>
#include <string>

#include "net/async.h"
#include "net/refusal.h"
#include "net/route_row.h"

namespace test_support {

template <class State, class Caller, class Fn>
net::Async<net::Response> through_row(std::span<const net::RouteRow<State, Caller>> table,
                                      net::GateCheck<State, Caller> gate, std::shared_ptr<State> state, Fn* handler,
                                      net::Request request, net::PathParams params = {}) {
  for (const auto& row : table) {
    if (!row.names(handler)) continue;
    const net::BoundRow<State, Caller> bound{row, std::move(state), gate};
    request.method = std::string(row.method);
    co_return co_await net::serve_row(bound, std::move(request), std::move(params));
  }
  co_return net::Refusal::internal("the handler is in no row of the table").to_response();
}

}  // namespace test_support
