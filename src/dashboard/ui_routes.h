// The carried web UI as handlers of any server's route table (the dashboard, the setup
// wizard, the launcher): they read no server state, so one template serves every table
// (`ui_asset<AppState>` is a row's handler of the dashboard's). Any thread.
#pragma once

#include <memory>

#include "dashboard/router.h"
#include "net/static_assets.h"

namespace dashboard {

// The shell page of the single-page application, as the wizard and the launcher serve it.
template <class State>
Async<Response> ui_react_shell(std::shared_ptr<State>, Request, PathParams) {
  co_return net::express_text(200, net::render_react_shell());
}

// A hashed file under /static/assets/.
template <class State>
Async<Response> ui_asset(std::shared_ptr<State>, Request request, PathParams) {
  co_return net::serve_bundled_asset(request.target, request.headers);
}

// The icon (/favicon.svg).
template <class State>
Async<Response> ui_favicon(std::shared_ptr<State>, Request request, PathParams) {
  co_return net::serve_favicon(request.headers);
}

// The answer to a browser's /favicon.ico.
template <class State>
Async<Response> ui_favicon_probe(std::shared_ptr<State>, Request, PathParams) {
  co_return net::favicon_probe();
}

}  // namespace dashboard
