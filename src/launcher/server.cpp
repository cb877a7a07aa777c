/*
 * Assembles the launcher's HTTP application, starts it on the main port and answers the mode,
 * health, sign-in, sign-out and own-account routes. Start-up runs the admin migration, builds the
 * handler, binds and then spawns a serve task whose end is signalled through the handle. The
 * handlers share one immutable LauncherState holding pointers to the settings and keys. Work that
 * loads settings or issues tokens is put in lambdas that capture by reference, and the coroutine
 * awaits them before it touches their results.
 */
#include "launcher/server.h"

#include <fmt/format.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "accounts/account_changes.h"
#include "accounts/user_store.h"
#include "common/build_info.h"
#include "common/console.h"
#include "common/json.h"
#include "common/json_write.h"
#include "common/password.h"
#include "common/utf8.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/user.h"
#include "dashboard/access.h"
#include "dashboard/info_routes.h"
#include "dashboard/session.h"
#include "launcher/launcher_table.h"
#include "net/blocking.h"
#include "net/json_body.h"
#include "net/json_extract.h"
#include "net/runtime.h"
#include "net/shape.h"
#include "net/tls_listener.h"
#include "signin/auth_routes.h"
#include "signin/login_rate_limit.h"
#include "signin/oidc_routes.h"
#include "signin/password_pool.h"

namespace launcher {
namespace {

namespace fs = std::filesystem;
using dashboard::PathParams;
using net::Request;
using net::Response;
using signin::Counter;
using signin::login_refused;
using signin::PasswordAttempt;

// The steady instant of the launcher's first health answer.
std::chrono::steady_clock::time_point boot_instant() {
  // Initialised by the first call and shared by later ones, so uptime counts from the first health
  // request and not from process start.
  static const std::chrono::steady_clock::time_point boot = std::chrono::steady_clock::now();
  return boot;
}

// The account a password sign-in of `name` is checked against: the first local account of
// that name, or none. In the sign-in mode "sso" only a local superAdmin qualifies.
std::optional<config::User> sign_in_account(config::Settings& settings, const fs::path& root, const std::string& name) {
  const config::RunnerConfig cfg = settings.load_runner_config(root);
  // Points into cfg.users, which dies with this function, so the account is returned as a copy.
  const config::User* found = accounts::password_account(cfg.users, name);
  if (found == nullptr) return std::nullopt;
  // Gives the same empty result as an unknown name, so the caller cannot tell the two apart and
  // answers both alike.
  if (cfg.auth_mode == config::AuthMode::kSso && !found->is_local_super_admin()) return std::nullopt;
  return *found;
}

// Serves until net::serve returns or throws, then prints one line and notifies. The text starts as
// kListenerEnded for a plain return and is replaced by the exception's message otherwise.
// Notifying last means that a waiter resumes after the line was printed.
net::Async<void> serve_task(net::Listener listener, net::Handler app, std::shared_ptr<net::OnceSignal> ended) {
  std::string failure(kListenerEnded);
  try {
    co_await net::serve(std::move(listener), std::move(app));
  } catch (const std::exception& e) {
    failure = e.what();
  }
  common::err_line(fmt::format(fmt::runtime(kServeError), failure));
  ended->notify();
}

// Holds the signal itself: the handle that asked may be gone before the task ends.
net::Async<void> wait_for(std::shared_ptr<net::OnceSignal> ended) { co_await ended->wait(std::nullopt); }

}  // namespace

net::Handler router(const fs::path& root, std::uint16_t port, std::shared_ptr<secrets::VaultReads> vault_reads,
                    std::shared_ptr<const secrets::Keys> keys, std::shared_ptr<config::Settings> settings,
                    StartDashboard start_dashboard) {
  // Copies keys and settings, because both pointers are moved into the sign-in router below;
  // vault_reads and start_dashboard are not needed again and are moved here.
  auto state = std::make_shared<const LauncherState>(
      LauncherState{root, port, std::move(vault_reads), keys, settings, std::move(start_dashboard)});
  net::Router app(&net::not_found, &net::method_fallback);
  net::add_rows(app, state, launcher_table(), launcher_gate());
  // The merged router gets the same not-found and method fallbacks, so an unmatched request is
  // answered alike on either side.
  app.merge(signin::router(root, std::move(keys), std::move(settings), &net::not_found, &net::method_fallback));
  net::Handler inner = net::Router::handler(std::make_shared<const net::Router>(std::move(app)));
  // The shape is the outermost layer, so a refusal by the body limit passes through it as well.
  return net::express_shape(net::with_json_body_limit(std::move(inner), net::kLauncherJsonBodyLimit));
}

net::Async<void> LauncherHandle::wait() const { return wait_for(ended); }

net::Async<common::Result<LauncherHandle>> start_launcher(net::Runtime& runtime, fs::path root, std::uint16_t port,
                                                          std::shared_ptr<secrets::VaultReads> vault_reads,
                                                          std::shared_ptr<const secrets::Keys> keys,
                                                          std::shared_ptr<config::Settings> settings,
                                                          StartDashboard start_dashboard) {
  // Captures copies of root and settings, since the originals are still needed for the router. The
  // migration is awaited before the bind, so no request is served while it runs.
  std::function<void()> migrate = [root, settings] { accounts::migrate_admins_to_super_admin(*settings, root); };
  co_await net::run_blocking(std::move(migrate));
  net::Handler app =
      router(root, port, std::move(vault_reads), std::move(keys), std::move(settings), std::move(start_dashboard));
  // Listens on every IPv4 interface, although the printed address names localhost.
  auto listener = net::bind(runtime, "0.0.0.0:" + std::to_string(port));
  if (!listener.ok()) co_return listener.error();
  // The scheme shown comes from the cookie setting, not from the listener that was just bound.
  common::out_line(fmt::format(fmt::runtime(kAddressLine), dashboard::cookies_are_secure() ? "https" : "http", port));
  LauncherHandle handle{std::make_shared<net::OnceSignal>()};
  // The task receives its own reference to the signal, so it can still notify after the caller has
  // dropped the handle.
  runtime.spawn(serve_task(std::move(*listener), std::move(app), handle.ended), "launcher");
  co_return handle;
}

net::Async<Response> api_mode(LauncherCall<>) {
  co_return Response::json(200, common::compact(dashboard::mode_json("launcher")));
}

net::Async<Response> api_health(LauncherCall<>) {
  // The cast drops fractions: 59.9 s is reported as 59, and the first answer as 0.
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - boot_instant());
  co_return Response::json(200, dashboard::health_body(up));
}

// Checks the address, then the name's length, then the name's attempt counter, and only then
// spends time on the password. An unknown name, an overlong name and a wrong password get the same
// answer with status 200; counter refusals use 429.
net::Async<Response> api_login(LauncherCall<net::ObjectJson<LoginRequest>> call) {
  // These references point into the call, which the coroutine owns, so they stay valid across the
  // awaits below.
  const StatePtr& state = call.state;
  const Request& request = call.request;
  const LoginRequest& login = call.body.value;
  if (auto refused = signin::check(request.remote_addr, request.headers)) co_return std::move(*refused);
  // Counted in code points, not bytes. Refusing here keeps overlong names from reaching the
  // attempt counter.
  if (common::code_point_count(login.username) > config::kMaxUsernameChars) {
    co_return login_refused(200, signin::kInvalidCredentials);
  }
  // Yields either a refusal text or an attempt. The attempt is taken before the first await and
  // settled once the password result is known: kept when wrong, cleared when right.
  auto reserved = signin::reserve(Counter::LOGIN, login.username);
  if (auto* message = std::get_if<std::string>(&reserved)) co_return login_refused(429, *message);
  PasswordAttempt attempt = std::get<PasswordAttempt>(std::move(reserved));

  std::optional<config::User> account;
  std::function<void()> find = [&] {
    account = sign_in_account(*state->settings, state->root, login.username);
    signin::decoy_hash();  // drawn here, off the I/O threads
  };
  if (!co_await net::run_blocking(std::move(find))) co_return net::Refusal::status(500).to_response();
  // Decides whether the decoy is needed. An unknown name costs the decoy alone, an account with a
  // scrypt hash costs its own check alone, and an account stored in another form costs both.
  const bool scrypt_stored = account && account->password.starts_with(common::kScryptPrefix);
  // The result is dropped on purpose: this call only spends the time, and matching the decoy signs
  // nobody in.
  if (!scrypt_stored) co_await signin::verify_password_pooled(login.password, signin::decoy_hash());
  bool right = false;
  if (account) right = co_await signin::verify_password_pooled(login.password, account->password);
  if (!right) {
    std::move(attempt).keep();
    co_return login_refused(200, signin::kInvalidCredentials);
  }
  std::move(attempt).clear();
  std::optional<std::string> token;
  std::function<void()> issue = [&] {
    // The account is present here, because `right` can become true only when one was found.
    token = dashboard::create_session_jwt(*state->keys, *state->settings, state->root, *account);
  };
  if (!co_await net::run_blocking(std::move(issue))) co_return net::Refusal::status(500).to_response();
  if (!token) co_return login_refused(200, signin::kTokenFailed);
  // The address's count is cleared only once a token exists, so a failed issue leaves it as it
  // was.
  signin::clear(request.remote_addr, request.headers);
  co_return signin::signed_in(*state->settings, state->root, *token, *account);
}

net::Async<Response> api_logout(LauncherCall<> call) {
  const StatePtr& state = call.state;
  const Request& request = call.request;
  // A valid session is ended on the server too: the account's new stamp voids every token
  // issued before. Without one there is nothing to end.
  std::function<void()> end_session = [&] {
    if (auto user = current_user(*state, request.headers)) accounts::end_sessions(*state->settings, state->root, *user);
  };
  // The outcome is not examined: the cookie is cleared and "OK" answered even when there was no
  // session to end.
  co_await net::run_blocking(std::move(end_session));
  Response r = Response::text(200, "OK", "text/plain; charset=utf-8");
  r.headers.add("Set-Cookie", dashboard::build_clear_cookie(tokens::kTokenCookie));
  co_return r;
}

net::Async<Response> api_me(LauncherCall<> call) {
  // Answers from the account already attached to the call, without loading the settings again.
  co_return Response::json(200, common::compact(to_json(call.caller.info())));
}

net::Async<Response> api_change_own_password(LauncherCall<net::ObjectJson<signin::ChangePasswordRequest>> call) {
  const LauncherState& state = *call.state;
  // The name is taken from the signed-in caller and not from the body, so this route can change no
  // other account.
  const std::string& username = call.caller.username;
  std::optional<signin::ChangeResult> outcome;
  std::function<void()> change = [&] {
    outcome = signin::change_own_password(*state.settings, state.root, username, call.body.value);
  };
  // An empty outcome means that the work never delivered a result, which is answered like a failed
  // run.
  if (!co_await net::run_blocking(std::move(change)) || !outcome) co_return err(500, kChangeFailed);
  co_return signin::change_answer(*state.keys, *state.settings, state.root, username, *outcome);
}

}  // namespace launcher
