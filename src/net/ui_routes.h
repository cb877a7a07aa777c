// The carried web UI as handlers of any server's route table (the dashboard, the setup
// wizard, the launcher): they read no server state and answer from memory, so one template
// serves every table on the I/O thread (`ui_asset<AppState, config::User>` is a row's
// handler of the dashboard's). Any thread.
#pragma once

#include "net/route_row.h"
#include "net/static_assets.h"

namespace net {

template <class State, class Caller>
Async<Response> ui_react_shell(Call<State, Caller>) {
  co_return express_text(200, render_react_shell());
}

template <class State, class Caller>
Async<Response> ui_asset(Call<State, Caller> call) {
  co_return serve_bundled_asset(call.request.target, call.request.headers);
}

template <class State, class Caller>
Async<Response> ui_favicon(Call<State, Caller> call) {
  co_return serve_favicon(call.request.headers);
}

template <class State, class Caller>
Async<Response> ui_favicon_probe(Call<State, Caller>) {
  co_return favicon_probe();
}

}  // namespace net
