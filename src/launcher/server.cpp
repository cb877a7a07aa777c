#include "launcher/server.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "common/build_info.h"
#include "common/console.h"
#include "common/json.h"
#include "common/json_write.h"
#include "common/utf8.h"
#include "common/password.h"
#include "config/runner_config_file.h"
#include "config/user_store.h"
#include "launcher/launcher_table.h"
#include "signin/oidc_routes.h"
#include "web/access.h"
#include "web/blocking.h"
#include "web/json_body.h"
#include "web/json_extract.h"
#include "web/login_rate_limit.h"
#include "web/password_pool.h"
#include "web/router.h"
#include "web/runtime.h"
#include "web/session.h"
#include "web/shape.h"
#include "web/static_assets.h"
#include "web/tls_listener.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using login_rate_limit::Counter;
using login_rate_limit::PasswordAttempt;
using web::PathParams;
using web::Request;
using web::Response;

Response login_refused(std::uint16_t status, std::string_view message) {
  return Response::json(status, login_rate_limit::rate_limited_body(message));
}

// The steady instant of the launcher's first health answer.
std::chrono::steady_clock::time_point boot_instant() {
  static const std::chrono::steady_clock::time_point boot = std::chrono::steady_clock::now();
  return boot;
}

// The account a password sign-in of `name` is checked against: the first local account of
// that name, or none. In the sign-in mode "sso" only a local superAdmin qualifies.
std::optional<auth::User> sign_in_account(const fs::path& root, const std::string& name) {
  const auth::RunnerConfig cfg = auth::load_runner_config(root);
  const bool sso_only = cfg.auth_mode == "sso";
  for (const auth::User& u : cfg.users) {
    if (u.username != name || u.auth_source == "sso") continue;
    if (sso_only && !u.is_local_super_admin()) return std::nullopt;
    return u;
  }
  return std::nullopt;
}

web::Async<void> serve_task(tls::Listener listener, web::Handler app, std::shared_ptr<web::OnceSignal> ended) {
  std::string failure(kListenerEnded);
  try {
    co_await web::serve(std::move(listener), std::move(app));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  console::err_line(fmt::format(fmt::runtime(kServeError), failure));
  ended->notify();
}

// Holds the signal itself: the handle that asked may be gone before the task ends.
web::Async<void> wait_for(std::shared_ptr<web::OnceSignal> ended) { co_await ended->wait(std::nullopt); }

}  // namespace

web::Handler router(const fs::path& root, std::uint16_t port) {
  auto state = std::make_shared<const LauncherState>(LauncherState{root, port});
  web::Router app(&web::not_found, &web::method_fallback);
  web::add_rows(app, state, launcher_table(), launcher_gate());
  app.merge(routes::oidc::router(root, &web::not_found, &web::method_fallback));
  web::Handler inner = web::Router::handler(std::make_shared<const web::Router>(std::move(app)));
  return web::express_shape(web::with_json_body_limit(std::move(inner), web::kLauncherJsonBodyLimit));
}

web::Async<void> LauncherHandle::wait() const { return wait_for(ended); }

web::Async<common::Result<LauncherHandle>> start_launcher(web::Runtime& runtime, fs::path root,
                                                          std::uint16_t port) {
  std::function<void()> migrate = [root] { auth::migrate_admins_to_super_admin(root); };
  co_await web::run_blocking(std::move(migrate));
  web::Handler app = router(root, port);
  auto listener = tls::bind(runtime, "0.0.0.0:" + std::to_string(port));
  if (!listener.ok()) co_return listener.error();
  console::out_line(fmt::format(fmt::runtime(kAddressLine), auth::cookies_are_secure() ? "https" : "http", port));
  LauncherHandle handle{std::make_shared<web::OnceSignal>()};
  runtime.spawn(serve_task(std::move(*listener), std::move(app), handle.ended), "launcher");
  co_return handle;
}

web::Async<Response> serve_react_shell(StatePtr, Request, PathParams) {
  co_return static_assets::express_text(200, static_assets::render_react_shell());
}

web::Async<Response> bundled_asset(StatePtr, Request request, PathParams) {
  co_return static_assets::serve_bundled_asset(request.target, request.headers);
}

web::Async<Response> favicon(StatePtr, Request request, PathParams) {
  co_return static_assets::serve_favicon(request.headers);
}

web::Async<Response> favicon_probe(StatePtr, Request, PathParams) { co_return static_assets::favicon_probe(); }

web::Async<Response> api_mode(StatePtr, Request, PathParams) {
  common::SortedJson j;
  j["commit"] = build_info::commit();
  j["mode"] = "launcher";
  j["version"] = build_info::full_version();
  co_return Response::json(200, json_text::compact(j));
}

web::Async<Response> api_health(StatePtr, Request, PathParams) {
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - boot_instant());
  common::SortedJson j;
  j["commit"] = build_info::commit();
  j["ok"] = true;
  j["uptime_s"] = static_cast<std::uint64_t>(up.count() < 0 ? 0 : up.count());
  j["version"] = build_info::full_version();
  co_return Response::json(200, json_text::compact(j));
}

web::Async<Response> api_login(StatePtr state, Request request, PathParams) {
  auto body = web::ObjectJson<LoginRequest>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  const LoginRequest& login = body->value;
  if (auto refused = login_rate_limit::check(request.remote_addr, request.headers)) co_return std::move(*refused);
  if (utf8::code_point_count(login.username) > routes::auth::kMaxUsernameChars) {
    co_return login_refused(200, routes::auth::kInvalidCredentials);
  }
  auto reserved = login_rate_limit::reserve(Counter::LOGIN, login.username);
  if (auto* message = std::get_if<std::string>(&reserved)) co_return login_refused(429, *message);
  PasswordAttempt attempt = std::get<PasswordAttempt>(std::move(reserved));

  std::optional<auth::User> account;
  std::function<void()> find = [&] {
    account = sign_in_account(state->root, login.username);
    routes::auth::decoy_hash();  // drawn here, off the I/O threads
  };
  if (!co_await web::run_blocking(std::move(find))) co_return web::Refusal::status(500).to_response();
  const bool scrypt_stored = account && account->password.starts_with(auth::kScryptPrefix);
  if (!scrypt_stored) co_await web::verify_password_off_pool(login.password, routes::auth::decoy_hash());
  bool right = false;
  if (account) right = co_await web::verify_password_off_pool(login.password, account->password);
  if (!right) {
    std::move(attempt).keep();
    co_return login_refused(200, routes::auth::kInvalidCredentials);
  }
  std::move(attempt).clear();
  std::optional<std::string> token;
  std::function<void()> issue = [&] { token = auth::create_session_jwt(*account); };
  if (!co_await web::run_blocking(std::move(issue))) co_return web::Refusal::status(500).to_response();
  if (!token) co_return login_refused(200, routes::auth::kTokenFailed);
  login_rate_limit::clear(request.remote_addr, request.headers);
  common::Json answer;
  answer["success"] = true;
  answer["token"] = *token;
  answer["user"] = auth::to_json(account->info());
  answer["error"] = nullptr;
  Response r = Response::json(200, json_text::compact(answer));
  r.headers.add("Set-Cookie", auth::build_cookie(auth::kTokenCookie, *token));
  co_return r;
}

web::Async<Response> api_logout(StatePtr state, Request request, PathParams) {
  // A valid session is ended on the server too: the account's new stamp voids every token
  // issued before. Without one there is nothing to end.
  std::function<void()> end_session = [&] {
    if (auto user = current_user(state->root, request.headers)) routes::auth::end_sessions(state->root, *user);
  };
  co_await web::run_blocking(std::move(end_session));
  Response r = Response::text(200, "OK", "text/plain; charset=utf-8");
  r.headers.add("Set-Cookie", auth::build_clear_cookie(auth::kTokenCookie));
  co_return r;
}

web::Async<Response> api_me(StatePtr state, Request request, PathParams) {
  auto work = [&]() -> Response {
    auto user = current_user(state->root, request.headers);
    if (!user) return err(401, web::kUnauthorized);
    return Response::json(200, json_text::compact(auth::to_json(user->info())));
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_change_own_password(StatePtr state, Request request, PathParams) {
  auto body = web::ObjectJson<routes::auth::ChangePasswordRequest>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  std::optional<auth::User> user;
  std::function<void()> find = [&] { user = current_user(state->root, request.headers); };
  if (!co_await web::run_blocking(std::move(find))) co_return web::Refusal::status(500).to_response();
  if (!user) co_return err(401, web::kUnauthorized);
  std::optional<routes::auth::ChangeResult> outcome;
  std::function<void()> change = [&] {
    outcome = routes::auth::change_own_password(state->root, user->username, body->value);
  };
  if (!co_await web::run_blocking(std::move(change)) || !outcome) co_return err(500, kChangeFailed);
  co_return routes::auth::change_answer(user->username, *outcome);
}

}  // namespace launcher
