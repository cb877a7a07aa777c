#include "dashboard/router.h"

#include "common/console.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "net/shape.h"

namespace dashboard {

using net::Refusal;

Admission PathParams::admit() const {
  if (!admission) return Refusal::status(500).to_response();
  const std::lock_guard hold(admission->lock);
  admission->asked = true;
  if (!admission->verdict) {
    admission->verdict = admission->run ? admission->run() : Admission(Refusal::status(500).to_response());
  }
  return *admission->verdict;
}

bool PathParams::admitted() const {
  if (!admission) return false;
  const std::lock_guard hold(admission->lock);
  return admission->verdict.has_value();
}

namespace {

// The handler's answer, unless it answered 2xx for a row whose gate it had to run and never
// ran: a fault of the handler, logged and answered 500 so that nothing passes ungated.
Response admitted_answer(const std::string& what, detail::Admit& admit, bool handler_admits, Response answer) {
  if (!handler_admits || answer.status < 200 || answer.status > 299) return answer;
  const std::lock_guard hold(admit.lock);
  if (admit.asked) return answer;
  common::err_line("  Route " + what + " answered without admitting its caller");
  return Refusal::status(500).to_response();
}

}  // namespace

Async<Response> serve_older(Gate gate, std::string what, std::function<Admission(const Headers&)> check,
                            std::function<Async<Response>(Request, PathParams)> handler, Request request,
                            net::PathParams captures) {
  const bool reads_no_body = request.method == "GET" || request.method == "HEAD";
  const bool gated = gate != Gate::kAnyone && reads_no_body;
  const bool handler_admits = gate != Gate::kAnyone && !gated;
  auto admit = std::make_shared<detail::Admit>();
  if (handler_admits) {
    admit->run = [check, headers = request.headers] { return check(headers); };
  } else if (!gated) {
    admit->verdict = Admission(config::User{});
  }
  PathParams params;
  params.items = std::move(captures.items);
  params.admission = admit;
  std::optional<Response> out;
  std::function<Async<void>()> make = [&]() -> Async<void> {
    if (gated) {
      Admission verdict = check(request.headers);
      if (!verdict.ok()) {
        out = std::move(verdict).error();
        co_return;
      }
      admit->verdict = std::move(verdict);
    }
    out = co_await handler(std::move(request), std::move(params));
  };
  if (!co_await net::run_on_blocking_pool(std::move(make)) || !out) co_return Refusal::status(500).to_response();
  co_return admitted_answer(what, *admit, handler_admits, std::move(*out));
}

GateCheck<AppState> dashboard_gate() { return {&gate_dashboard, &gate_dashboard_cached}; }

Handler router(std::shared_ptr<AppState> state, std::span<const Route> routes) {
  net::Router dashboard(&net::catch_all, &net::dashboard_method_fallback);
  net::add_rows(dashboard, std::move(state), routes, dashboard_gate());
  return net::express_shape(net::Router::handler(std::make_shared<const net::Router>(std::move(dashboard))));
}

}  // namespace dashboard
