#include "signin/auth_routes.h"

#include <functional>
#include <utility>
#include <variant>

#include "common/password.h"
#include "common/random.h"
#include "common/record.h"
#include "common/utf8.h"
#include "config/runner_config_file.h"
#include "web/access.h"
#include "web/blocking.h"
#include "web/json_extract.h"
#include "web/lenient_fields.h"
#include "web/login_rate_limit.h"
#include "web/password_pool.h"
#include "web/session.h"

namespace {

template <class Rec>
common::Result<Rec> two_texts(const common::Json& v, const record::Context& cx, const std::string& path,
                              std::string_view name, std::string_view first, std::string_view second,
                              std::string Rec::*a, std::string Rec::*b) {
  auto o = record::Object::open(v, name, cx, path);
  if (!o.ok()) return std::move(o).error();
  Rec out;
  for (auto [key, member] : {std::pair{first, a}, std::pair{second, b}}) {
    if (auto s = o->check_once(key); !s.ok()) return std::move(s).error();
    out.*member = web::lenient_field(*o, key, web::string_or_empty);
  }
  return out;
}

}  // namespace

common::Result<routes::auth::LoginRequest> record::Decoder<routes::auth::LoginRequest>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  using R = routes::auth::LoginRequest;
  return two_texts<R>(v, cx, path, "LoginRequest", "username", "password", &R::username, &R::password);
}

common::Result<routes::auth::ChangePasswordRequest> record::Decoder<routes::auth::ChangePasswordRequest>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  using R = routes::auth::ChangePasswordRequest;
  return two_texts<R>(v, cx, path, "ChangePasswordRequest", "old_password", "new_password", &R::old_password,
                      &R::new_password);
}

namespace routes::auth {
namespace {

using login_rate_limit::Counter;
using login_rate_limit::PasswordAttempt;
using web::Response;

Response login_refused(std::uint16_t status, std::string_view message) {
  return Response::json(status, login_rate_limit::rate_limited_body(message));
}

std::size_t scalar_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++n) utf8::next_code_point(text, i);
  return n;
}

// Replaces the stored password `before` of the local account `name` with `hash`, unless
// it changed meanwhile. Failures leave the old form, which still verifies.
void store_rehash(const std::filesystem::path& root, const std::string& name, const std::string& before,
                  const std::string& hash) {
  auto lock = ::auth::config_write();
  ::auth::RunnerConfig cfg = ::auth::load_runner_config(root);
  for (::auth::User& u : cfg.users) {
    if (u.username != name || u.auth_source == "sso") continue;
    if (u.password != before) return;
    u.password = hash;
    (void)::auth::save_runner_config(root, cfg);
    return;
  }
}

}  // namespace

const std::string& decoy_hash() {
  static const std::string hash = ::auth::hash_password(random_source::hex(16));
  return hash;
}

web::Async<Response> api_login(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams) {
  auto body = web::ObjectJson<LoginRequest>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  const LoginRequest& login = body->value;
  if (auto refused = login_rate_limit::check(request.remote_addr, request.headers)) co_return std::move(*refused);
  if (scalar_count(login.username) > kMaxUsernameChars) co_return login_refused(200, kInvalidCredentials);
  auto reserved = login_rate_limit::reserve(Counter::LOGIN, login.username);
  if (auto* message = std::get_if<std::string>(&reserved)) co_return login_refused(429, *message);
  PasswordAttempt attempt = std::get<PasswordAttempt>(std::move(reserved));

  std::optional<::auth::User> account;
  std::function<void()> find = [&] {
    web::refresh_users(*state);
    decoy_hash();
    state->users.with([&](const std::vector<::auth::User>& users) {
      for (const ::auth::User& u : users) {
        if (u.username == login.username && u.auth_source != "sso") {
          account = u;
          break;
        }
      }
    });
  };
  if (!co_await web::run_blocking(std::move(find))) co_return web::Refusal::status(500).to_response();
  const bool scrypt_stored = account && account->password.starts_with(::auth::kScryptPrefix);
  if (!scrypt_stored) co_await web::verify_password_off_pool(login.password, decoy_hash());
  bool right = false;
  if (account) right = co_await web::verify_password_off_pool(login.password, account->password);
  if (!right) {
    std::move(attempt).keep();
    co_return login_refused(200, kInvalidCredentials);
  }
  std::move(attempt).clear();
  if (!web::user_can_access_current_project(*state, *account)) {
    co_return login_refused(200, web::kNoProjectAccess);
  }
  std::optional<std::string> rehash;
  if (!scrypt_stored) rehash = co_await web::hash_password_off_pool(login.password);
  std::optional<std::string> token;
  std::function<void()> finish = [&] {
    if (rehash) store_rehash(state->state_root, account->username, account->password, *rehash);
    token = ::auth::issue_jwt(account->username, account->session_stamp);
  };
  if (!co_await web::run_blocking(std::move(finish))) co_return web::Refusal::status(500).to_response();
  if (!token) co_return login_refused(200, kTokenFailed);
  login_rate_limit::clear(request.remote_addr, request.headers);
  common::Json answer;
  answer["success"] = true;
  answer["token"] = *token;
  answer["user"] = ::auth::to_json(account->info());
  answer["error"] = nullptr;
  Response r = Response::json(200, answer.dump());
  r.headers.add("Set-Cookie", ::auth::build_cookie(::auth::kTokenCookie, *token));
  co_return r;
}

void end_sessions(const std::filesystem::path& root, const ::auth::User& user) {
  auto lock = ::auth::config_write();
  ::auth::RunnerConfig cfg = ::auth::load_runner_config(root);
  for (::auth::User& u : cfg.users) {
    if (u.username != user.username || u.session_stamp != user.session_stamp) continue;
    u.session_stamp = ::auth::new_session_stamp();
    (void)::auth::save_runner_config(root, cfg);
    return;
  }
}

web::Async<Response> api_logout(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams) {
  // Ends the session on the server as well: the account's new stamp voids every token
  // issued before. Without a valid session there is nothing to end.
  std::function<void()> end_session = [&] {
    web::refresh_users(*state);
    const auto user = ::auth::check_auth(state->users, request.headers);
    if (user) end_sessions(state->state_root, *user);
  };
  co_await web::run_blocking(std::move(end_session));
  Response r = Response::text(200, "OK", "text/plain; charset=utf-8");
  r.headers.add("Set-Cookie", ::auth::build_clear_cookie(::auth::kTokenCookie));
  co_return r;
}

// The router's gate has just refreshed the users: the caller is found in memory.
web::Async<Response> api_me(std::shared_ptr<web::AppState> state, web::Request request, web::PathParams) {
  auto user = ::auth::check_auth(state->users, request.headers, *state->clock);
  if (!user) co_return web::AuthRefusal{std::string(web::kUnauthorized), 401}.to_response();
  co_return Response::json(200, ::auth::to_json(user->info()).dump());
}

ChangeResult change_own_password(const std::filesystem::path& root, std::string_view name,
                                 const ChangePasswordRequest& request) {
  const auto refused = [](std::uint16_t status, std::string_view message) {
    return ChangeResult{status, SimpleResponse{false, std::string(message)}, std::nullopt};
  };
  auto reserved = login_rate_limit::reserve(Counter::PASSWORD, name);
  if (auto* message = std::get_if<std::string>(&reserved)) return refused(429, *message);
  PasswordAttempt attempt = std::get<PasswordAttempt>(std::move(reserved));
  const ::auth::RunnerConfig before = ::auth::load_runner_config(root);
  if (before.unreadable) return refused(503, web::kSettingsSetAside);
  const ::auth::User* account = nullptr;
  for (const ::auth::User& u : before.users) {
    if (u.username == name) {
      account = &u;
      break;
    }
  }
  if (account == nullptr) return refused(404, kUserNotFound);
  if (account->auth_source == "sso") return refused(400, kManagedBySso);
  if (!::auth::verify_password(request.old_password, account->password)) {
    std::move(attempt).keep();
    return refused(200, kWrongCurrentPassword);
  }
  std::move(attempt).clear();
  if (request.new_password.empty()) return refused(400, kNewPasswordRequired);
  const std::string verified = account->password;
  const std::string hash = ::auth::hash_password(request.new_password);

  auto lock = ::auth::config_write();
  ::auth::RunnerConfig cfg = ::auth::load_runner_config(root);
  ::auth::User* fresh = nullptr;
  for (::auth::User& u : cfg.users) {
    if (u.username == name) {
      fresh = &u;
      break;
    }
  }
  if (fresh == nullptr) return refused(404, kUserNotFound);
  if (fresh->password != verified) return refused(409, kChangedMeanwhile);
  fresh->password = hash;
  std::string stamp = ::auth::new_session_stamp();
  fresh->session_stamp = stamp;
  auto saved = ::auth::save_runner_config(root, cfg);
  if (!saved.ok()) {
    const auto& e = saved.error();
    return refused(e.kind == ::auth::ConfigSaveError::Kind::kUnreadable ? 503 : 500, e.to_string());
  }
  return ChangeResult{200, SimpleResponse{true, std::string(kPasswordChanged)}, std::move(stamp)};
}

Response change_answer(std::string_view name, const ChangeResult& result) {
  const auto& [status, answer, stamp] = result;
  Response r = answer.to_response(status);
  if (stamp) {
    if (auto token = ::auth::issue_jwt(name, stamp)) {
      r.headers.add("Set-Cookie", ::auth::build_cookie(::auth::kTokenCookie, *token));
    }
  }
  return r;
}

web::Async<Response> api_change_password(std::shared_ptr<web::AppState> state, web::Request request,
                                         web::PathParams) {
  auto body = web::ObjectJson<ChangePasswordRequest>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  auto work = [&]() -> Response {
    auto user = web::require_auth(*state, request.headers);
    if (!user.ok()) return user.error().to_response();
    return change_answer(user->username, change_own_password(state->state_root, user->username, body->value));
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

}  // namespace routes::auth
