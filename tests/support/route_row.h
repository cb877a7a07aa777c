// A handler called the way its table's router calls it: through the row that names it, so
// the row's gate (the application's GateCheck) runs, or is handed to the handler, exactly
// as when served, and the handler gets the caller it admitted. A handler no row names
// answers 500 "the handler is in no row of the table".
#pragma once

#include <memory>
#include <span>
#include <string>

#include "dashboard/router.h"
#include "net/async.h"
#include "net/refusal.h"

namespace test_support {

template <class State>
net::Async<net::Response> through_row(std::span<const dashboard::RouteRow<State>> table,
                                      dashboard::GateCheck<State> gate, std::shared_ptr<State> state,
                                      dashboard::TableHandler<State> handler, net::Request request,
                                      dashboard::PathParams params = {}) {
  for (const auto& row : table) {
    if (row.handler != handler) continue;
    const auto bound = dashboard::bind_row(std::move(state), row, gate);
    request.method = std::string(row.method);
    co_return co_await dashboard::serve_row(*bound, std::move(request), std::move(params));
  }
  co_return net::Refusal::internal("the handler is in no row of the table").to_response();
}

}  // namespace test_support
