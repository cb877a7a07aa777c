#include "release/release_routes.h"

#include "common/json_write.h"
#include "config/project_settings.h"
#include "config/runner_config_file.h"
#include "config/velmora_file.h"
#include "git/environment.h"
#include "release/release_drafting.h"
#include "release/release_service.h"
#include "release/release_signing.h"
#include "release/release_summary.h"
#include "release/release_verification.h"
#include "web/access.h"
#include "web/blocking.h"
#include "web/json_extract.h"

namespace routes::releases {
namespace {

using web::AppState;
using web::OrRefusal;
using web::PathParams;
using web::Refusal;
using web::Request;
using web::Response;

Response json_answer(std::string text) { return Response::json(200, std::move(text)); }

Response release_answer(const release::Release& r) {
  common::SortedJson j;
  j["release"] = release::to_json(r);
  return json_answer(json_text::compact(j));
}

template <class T>
Response answer(const OrRefusal<T>& outcome, Response (*ok)(const T&)) {
  return outcome.ok() ? ok(*outcome) : outcome.error().to_response();
}

std::string id_of(const PathParams& params) { return std::string(params.get("id").value_or("")); }

OrRefusal<auth::User> signed_in(AppState& state, const web::Headers& headers) {
  auto user = web::require_auth(state, headers);
  if (!user.ok()) return Refusal::from_auth(user.error());
  return std::move(user).value();
}

// Drafting is for the roles that run tests.
bool may_draft(const auth::User& user) {
  return user.role == auth::kRoleSuperAdmin || user.role == auth::kRoleAdmin || user.role == auth::kRoleExecutor;
}

std::vector<std::string> requirement_prefixes(const AppState& state) {
  return auth::normalize_requirement_prefixes(auth::load_velmora(state.project_dir).project_settings.requirement_prefixes);
}

// The session check on the blocking pool (it reads the settings file).
web::Async<OrRefusal<auth::User>> gate(std::shared_ptr<AppState> state, web::Headers headers) {
  auto work = [state, headers = std::move(headers)]() { return signed_in(*state, headers); };
  co_return co_await web::on_blocking_pool(std::move(work));
}

// Runs the blocking work of a sign or reject request and settles its password try; a
// work that throws leaves the try counted.
template <class Work>
OrRefusal<release::Release> settled(const release::PasswordTry& attempt, Work& work) {
  try {
    auto outcome = work();
    settle_attempt(release::password_tries(), attempt, outcome);
    return outcome;
  } catch (...) {
    return release_service::internal(common::Error(common::exception_text(std::current_exception())));
  }
}

// Sign and reject: body, session, (versions), the password try, then the work on the pool.
template <class Input, class Act>
web::Async<Response> close_release(std::shared_ptr<AppState> state, Request request, PathParams params,
                                   bool with_versions, Act act) {
  auto body = web::ObjectJson<Input>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  auto user = co_await gate(state, std::move(request.headers));
  if (!user.ok()) co_return user.error().to_response();
  evidence::Versions found;
  if (with_versions) found = co_await versions(state);
  auto reserved = release::password_tries().reserve(user->username);
  if (!reserved.ok()) co_return release_service::refuse(429, reserved.error()).to_response();
  auto work = [state, id = id_of(params), input = std::move(body->value), name = user->username,
               attempt = std::move(reserved).value(), found = std::move(found), act]() mutable {
    auto step = [&]() -> OrRefusal<release::Release> {
      auto signer = fresh_signer(state->state_root, name);
      if (!signer.ok()) return std::move(signer).error();
      return act(*state, *signer, id, input, std::move(found));
    };
    return settled(attempt, step);
  };
  auto outcome = co_await web::on_blocking_pool(std::move(work));
  co_return answer<release::Release>(outcome, release_answer);
}

}  // namespace

web::Async<evidence::Versions> versions(std::shared_ptr<AppState> state) {
  std::optional<evidence::Versions> found;
  std::function<void()> job = [&] {
    found = release_service::versions_of(environment::collect_cached(state->project_dir, state->state_root, false));
  };
  const bool ok = co_await web::run_blocking(std::move(job));
  co_return ok && found ? std::move(*found) : evidence::Versions{};
}

OrRefusal<auth::User> fresh_signer(const std::filesystem::path& state_root, std::string_view user) {
  for (auto& u : auth::load_runner_config(state_root).users) {
    if (u.username == user) return std::move(u);
  }
  return release_service::refuse(403, std::string(release_service::kNotApprover));
}

void settle_attempt(release::PasswordTries& tries, const release::PasswordTry& attempt,
                    const OrRefusal<release::Release>& outcome) {
  if (outcome.ok()) return tries.clear(attempt);
  const std::string& message = outcome.error().text();
  if (message == release_service::kWrongPassword) return;
  if (message == release_service::kNotApprover || message == release_service::kSsoCannotSign) {
    return tries.release(attempt);
  }
  tries.clear(attempt);
}

web::Async<Response> api_list_releases(std::shared_ptr<AppState> state, Request request, PathParams) {
  auto work = [state, headers = std::move(request.headers)]() -> Response {
    auto user = signed_in(*state, headers);
    if (!user.ok()) return user.error().to_response();
    auto list = state->storage->list_releases();
    if (!list.ok()) return release_service::internal(list.error()).to_response();
    common::SortedJson releases = common::SortedJson::array();
    for (const auto& r : *list) releases.push_back(release::to_json(r));
    common::SortedJson j;
    j["releases"] = std::move(releases);
    return json_answer(json_text::compact(j));
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_create_release(std::shared_ptr<AppState> state, Request request, PathParams) {
  auto body = web::ObjectJson<release_service::CreateRelease>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  auto work = [state, headers = std::move(request.headers), input = std::move(body->value)]() -> Response {
    auto user = signed_in(*state, headers);
    if (!user.ok()) return user.error().to_response();
    if (!may_draft(*user)) return Refusal::error(403, std::string(kForbidden)).to_response();
    return answer<release::Release>(release_service::create(*state->storage, user->username, input, *state->clock),
                                    release_answer);
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_release(std::shared_ptr<AppState> state, Request request, PathParams params) {
  auto user = co_await gate(state, std::move(request.headers));
  if (!user.ok()) co_return user.error().to_response();
  auto found = co_await versions(state);
  auto work = [state, id = id_of(params), found = std::move(found)]() mutable -> Response {
    auto v = release_service::view(*state->storage, id, requirement_prefixes(*state), std::move(found), *state->clock);
    if (!v.ok()) return v.error().to_response();
    return json_answer(release_service::to_compact(*v));
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_set_release_runs(std::shared_ptr<AppState> state, Request request, PathParams params) {
  auto body = web::ObjectJson<release_service::SetRuns>::from_request(request);
  if (!body.ok()) co_return body.error().to_response();
  auto work = [state, headers = std::move(request.headers), id = id_of(params),
               input = std::move(body->value)]() -> Response {
    auto user = signed_in(*state, headers);
    if (!user.ok()) return user.error().to_response();
    if (!may_draft(*user)) return Refusal::error(403, std::string(kForbidden)).to_response();
    return answer<release::Release>(
        release_service::set_runs(*state->storage, user->username, id, input.runIds, *state->clock), release_answer);
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_sign_release(std::shared_ptr<AppState> state, Request request, PathParams params) {
  auto act = [](AppState& s, const auth::User& signer, const std::string& id, const release_service::SignInput& input,
                evidence::Versions found) {
    return release_service::sign(*s.storage, signer, id, input, requirement_prefixes(s), std::move(found), *s.clock);
  };
  co_return co_await close_release<release_service::SignInput>(state, std::move(request), std::move(params), true,
                                                               act);
}

web::Async<Response> api_reject_release(std::shared_ptr<AppState> state, Request request, PathParams params) {
  auto act = [](AppState& s, const auth::User& signer, const std::string& id,
                const release_service::RejectInput& input, evidence::Versions) {
    return release_service::reject(*s.storage, signer, id, input, *s.clock);
  };
  co_return co_await close_release<release_service::RejectInput>(state, std::move(request), std::move(params), false,
                                                                 act);
}

web::Async<Response> api_verify_release(std::shared_ptr<AppState> state, Request request, PathParams params) {
  auto work = [state, headers = std::move(request.headers), id = id_of(params)]() -> Response {
    auto user = signed_in(*state, headers);
    if (!user.ok()) return user.error().to_response();
    auto v = release_service::verify(*state->storage, id);
    return v.ok() ? json_answer(release_service::to_compact(*v)) : v.error().to_response();
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_verify_audit(std::shared_ptr<AppState> state, Request request, PathParams) {
  auto work = [state, headers = std::move(request.headers)]() -> Response {
    auto user = signed_in(*state, headers);
    if (!user.ok()) return user.error().to_response();
    auto v = release_service::verify_audit(*state->storage);
    return v.ok() ? json_answer(release_service::to_compact(*v)) : v.error().to_response();
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_release_pack(std::shared_ptr<AppState> state, Request request, PathParams params) {
  const std::string id = id_of(params);
  const std::string disposition = "attachment; filename=\"" + id + "-evidence-pack.zip\"";
  auto work = [state, headers = std::move(request.headers), id, disposition]() -> Response {
    auto user = signed_in(*state, headers);
    if (!user.ok()) return user.error().to_response();
    auto bytes = release_service::pack_zip(*state->storage, id);
    if (!bytes.ok()) return bytes.error().to_response();
    Response r = Response::text(200, std::move(*bytes), "application/zip");
    r.headers.set("Content-Disposition", disposition);
    return r;
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

web::Async<Response> api_release_report(std::shared_ptr<AppState> state, Request request, PathParams params) {
  auto work = [state, headers = std::move(request.headers), id = id_of(params)]() -> Response {
    auto user = signed_in(*state, headers);
    if (!user.ok()) return user.error().to_response();
    auto page = release_service::pack_report(*state->storage, id);
    if (!page.ok()) return page.error().to_response();
    Response r = Response::text(200, std::move(*page), "text/html; charset=utf-8");
    r.headers.set("Content-Security-Policy",
                  "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
                  "form-action 'none'; frame-ancestors 'self'");
    r.headers.set("X-Content-Type-Options", "nosniff");
    return r;
  };
  co_return co_await web::on_blocking_pool(std::move(work));
}

}  // namespace routes::releases
