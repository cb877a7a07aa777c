/*
 * Signs users in by password, ends their sessions and changes their own password. Both password
 * paths reserve a try with the limiter before any hash is verified, and the PasswordAttempt they
 * get is then kept, cleared or dropped by the outcome. Tokens are issued with the account's
 * session stamp, which ties the routes together: logout and a password change replace the stamp,
 * and so the answer to a change has to carry a new token. Slow steps of the sign-in run on pools,
 * with their results passed back through locals of the coroutine.
 */
#include "signin/auth_routes.h"

#include <functional>
#include <utility>
#include <variant>

#include "accounts/account_changes.h"
#include "common/json_write.h"
#include "common/password.h"
#include "common/random.h"
#include "common/record.h"
#include "common/utf8.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/user.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "dashboard/session.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/lenient_fields.h"
#include "signin/login_rate_limit.h"
#include "signin/password_pool.h"

namespace {

// The member pointers let one body serve both requests; `name` is the type name handed to
// Object::open.
template <class Rec>
common::Result<Rec> two_texts(const common::Json& v, const common::Context& cx, const std::string& path,
                              std::string_view name, std::string_view first, std::string_view second,
                              std::string Rec::*a, std::string Rec::*b) {
  auto o = common::Object::open(v, name, cx, path);
  if (!o.ok()) return std::move(o).error();
  Rec out;
  for (auto [key, member] : {std::pair{first, a}, std::pair{second, b}}) {
    // The duplicate check stands apart because the lenient read yields a text, never an error:
    // {"username": 5, "password": "x"} gives an empty user name and "x".
    if (auto s = o->check_once(key); !s.ok()) return std::move(s).error();
    out.*member = net::lenient_field(*o, key, net::string_or_empty);
  }
  return out;
}

}  // namespace

common::Result<signin::LoginRequest> common::Decoder<signin::LoginRequest>::decode(const common::Json& v,
                                                                                   const Context& cx,
                                                                                   const std::string& path) {
  using R = signin::LoginRequest;
  return two_texts<R>(v, cx, path, "LoginRequest", "username", "password", &R::username, &R::password);
}

common::Result<signin::ChangePasswordRequest> common::Decoder<signin::ChangePasswordRequest>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  using R = signin::ChangePasswordRequest;
  return two_texts<R>(v, cx, path, "ChangePasswordRequest", "old_password", "new_password", &R::old_password,
                      &R::new_password);
}

namespace signin {
namespace {

constexpr std::string_view kManagedBySso = "Your password is managed by your identity provider (SSO). Change it there.";
constexpr std::string_view kWrongCurrentPassword = "Wrong current password.";
constexpr std::string_view kNewPasswordRequired = "A new password is required.";
constexpr std::string_view kChangedMeanwhile = "Your password was changed meanwhile; try again.";
constexpr std::string_view kPasswordChanged = "Password changed.";

using net::Response;

}  // namespace

const std::string& decoy_hash() {
  // A function-local static: initialised once even when first calls arrive together, the others
  // waiting for the hash to finish.
  static const std::string hash = ::common::hash_password(common::random_source::hex(16));
  return hash;
}

net::Async<Response> api_login(dashboard::Call<net::ObjectJson<LoginRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  // Refers into `call`, a by-value parameter kept in the coroutine frame, so it stays valid across
  // the co_awaits below.
  const LoginRequest& login = call.body.value;
  if (auto refused = check(call.request.remote_addr, call.request.headers)) co_return std::move(*refused);
  // Counts characters, not bytes: "é" is one. An overlong name is turned away before the
  // reservation, so it never becomes a counter key, and gets the same text as a wrong password.
  if (common::code_point_count(login.username) > config::kMaxUsernameChars)
    co_return login_refused(200, kInvalidCredentials);
  // Reserved before the verification rather than counted after it, so tries running side by side
  // are all seen by the limiter.
  auto reserved = reserve(Counter::LOGIN, login.username);
  if (auto* message = std::get_if<std::string>(&reserved)) co_return login_refused(429, *message);
  PasswordAttempt attempt = std::get<PasswordAttempt>(std::move(reserved));

  std::optional<::config::User> account;
  // The account is copied out because `found` points into the list lent by users.with. Calling
  // decoy_hash here makes the first, slow hashing happen on the blocking pool instead of in the
  // coroutine body below.
  std::function<void()> find = [&] {
    dashboard::refresh_users(*state);
    decoy_hash();
    state->users.with([&](const std::vector<::config::User>& users) {
      if (const ::config::User* found = ::accounts::password_account(users, login.username)) account = *found;
    });
  };
  if (!co_await net::run_blocking(std::move(find))) co_return net::Refusal::status(500).to_response();
  // Three cases: no account verifies the decoy only; a scrypt account verifies its own hash only;
  // a password stored in another form verifies the decoy and then the stored text. The decoy's
  // result is ignored.
  const bool scrypt_stored = account && account->password.starts_with(::common::kScryptPrefix);
  if (!scrypt_stored) co_await signin::verify_password_pooled(login.password, decoy_hash());
  bool right = false;
  if (account) right = co_await signin::verify_password_pooled(login.password, account->password);
  if (!right) {
    // Keeping the attempt makes the wrong password count against the name. An unknown name ends
    // here too, with the same answer.
    std::move(attempt).keep();
    co_return login_refused(200, kInvalidCredentials);
  }
  // The password was right, so the name's attempt is cleared even if project access is refused
  // next. The address is cleared only at the very end, after a token exists.
  std::move(attempt).clear();
  if (!dashboard::user_can_access_current_project(*state, *account)) {
    co_return login_refused(200, dashboard::kNoProjectAccess);
  }
  std::optional<std::string> rehash;
  // Possible only now: the plain password is at hand and has just been verified.
  if (!scrypt_stored) rehash = co_await signin::hash_password_pooled(login.password);
  std::optional<std::string> token;
  // Runs while the coroutine is suspended on it, which is why capturing its locals by reference
  // works. The token is left empty when issuing fails.
  std::function<void()> finish = [&] {
    if (rehash)
      ::accounts::replace_password_hash(*state->settings, state->state_root, account->username, account->password,
                                        *rehash);
    token = ::dashboard::issue_jwt(*state->keys, *state->settings, state->state_root, account->username,
                                   account->session_stamp);
  };
  if (!co_await net::run_blocking(std::move(finish))) co_return net::Refusal::status(500).to_response();
  if (!token) co_return login_refused(200, kTokenFailed);
  clear(call.request.remote_addr, call.request.headers);
  co_return signed_in(*state->settings, state->state_root, *token, *account);
}

net::Response login_refused(std::uint16_t status, std::string_view message) {
  return net::Response::json(status, rate_limited_body(message));
}

net::Response signed_in(::config::Settings& settings, const std::filesystem::path& root, const std::string& token,
                        const ::config::User& account) {
  common::Json answer;
  answer["success"] = true;
  answer["token"] = token;
  // The same info() view of the account that api_me answers with.
  answer["user"] = to_json(account.info());
  answer["error"] = nullptr;
  net::Response r = net::Response::json(200, common::compact(answer));
  r.headers.add("Set-Cookie", ::dashboard::build_cookie(settings, root, ::tokens::kTokenCookie, token));
  return r;
}

net::Async<Response> api_logout(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  // Ends the session on the server as well: the account's new stamp voids every token
  // issued before. Without a valid session there is nothing to end.
  std::function<void()> end_session = [&] {
    // Refreshed first, so that the session is judged by the current accounts and stamps.
    dashboard::refresh_users(*state);
    const auto user = ::dashboard::check_auth(*state->keys, state->users.list(), call.request.headers);
    if (user) ::accounts::end_sessions(*state->settings, state->state_root, *user);
  };
  // Awaited because the job refers to `call` and `state` in this frame.
  co_await net::run_blocking(std::move(end_session));
  Response r = Response::text(200, "OK", "text/plain; charset=utf-8");
  r.headers.add("Set-Cookie", ::dashboard::build_clear_cookie(::tokens::kTokenCookie));
  co_return r;
}

net::Async<Response> api_me(dashboard::Call<> call) {
  const config::User& user = call.caller;
  co_return Response::json(200, to_json(user.info()).dump());
}

ChangeResult change_own_password(::config::Settings& settings, const std::filesystem::path& root, std::string_view name,
                                 const ChangePasswordRequest& request) {
  const auto refused = [](std::uint16_t status, std::string_view message) {
    return ChangeResult{status, SimpleResponse{false, std::string(message)}, std::nullopt};
  };
  // Uses a counter of its own, apart from the sign-in one, keyed by the signed-in name.
  auto reserved = reserve(Counter::PASSWORD, name);
  if (auto* message = std::get_if<std::string>(&reserved)) return refused(429, *message);
  PasswordAttempt attempt = std::get<PasswordAttempt>(std::move(reserved));
  // A try ended before the comparison is given back when the attempt is dropped.
  const auto compared = [&](bool right) {
    if (right) {
      std::move(attempt).clear();
    } else {
      std::move(attempt).keep();
    }
  };
  auto changed =
      ::accounts::change_own_password(settings, root, name, request.old_password, request.new_password, compared);
  if (changed.ok()) return ChangeResult{200, SimpleResponse{true, std::string(kPasswordChanged)}, std::move(*changed)};
  using ::accounts::Failure;
  const auto& e = changed.error();
  // A wrong current password is answered with 200 and "success": false, like a failed sign-in; 409
  // asks for another try after a concurrent change. The default case is a failed save: 503 when
  // the settings are unreadable, 500 otherwise.
  switch (e.failure) {
    case Failure::kSetAside:
      return refused(503, net::kSettingsSetAside);
    case Failure::kNotFound:
      return refused(404, config::kUserNotFound);
    case Failure::kManagedBySso:
      return refused(400, kManagedBySso);
    case Failure::kWrongPassword:
      return refused(200, kWrongCurrentPassword);
    case Failure::kNoPassword:
      return refused(400, kNewPasswordRequired);
    case Failure::kChangedMeanwhile:
      return refused(409, kChangedMeanwhile);
    default:
      return refused(e.save.kind == ::config::ConfigSaveError::Kind::kUnreadable ? 503 : 500, e.save.to_string());
  }
}

Response change_answer(const ::secrets::Keys& keys, ::config::Settings& settings, const std::filesystem::path& root,
                       std::string_view name, const ChangeResult& result) {
  const auto& [status, answer, stamp] = result;
  Response r = answer.to_response(status);
  // Only a successful change has a stamp. The caller's old token carries the previous one, so
  // without this cookie they would be signed out by their own change. If no token can be issued,
  // the answer still reports the change.
  if (stamp) {
    if (auto token = ::dashboard::issue_jwt(keys, settings, root, name, stamp)) {
      r.headers.add("Set-Cookie", ::dashboard::build_cookie(settings, root, ::tokens::kTokenCookie, *token));
    }
  }
  return r;
}

net::Async<Response> api_change_password(dashboard::Call<net::ObjectJson<ChangePasswordRequest>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  // The account comes from the session, not from the body, so callers can change no password but
  // their own.
  const config::User& user = call.caller;
  co_return change_answer(*state->keys, *state->settings, state->state_root, user.username,
                          change_own_password(*state->settings, state->state_root, user.username, call.body.value));
}

}  // namespace signin
