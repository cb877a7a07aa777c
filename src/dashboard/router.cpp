/*
 * Builds a router from the given rows, attaches the dashboard gate in its plain and cached forms,
 * then moves it into a shared const object whose handler gets the outer answer shape.
 */
#include "dashboard/router.h"

#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "net/shape.h"

namespace dashboard {

GateCheck<AppState> dashboard_gate() { return {&gate_dashboard, &gate_dashboard_cached}; }

Handler router(std::shared_ptr<AppState> state, std::span<const Route> routes) {
  net::Router dashboard(&net::catch_all, &net::dashboard_method_fallback);
  net::add_rows(dashboard, std::move(state), routes, dashboard_gate());
  return net::express_shape(net::Router::handler(std::make_shared<const net::Router>(std::move(dashboard))));
}

}  // namespace dashboard
