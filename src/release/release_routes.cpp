/*
 * Maps the release endpoints onto the service operations and their outcomes onto HTTP responses.
 * Handlers take the id and body from the call, run the operation and turn a refusal into its own
 * response. Signing and rejecting share close_release, which reserves a password try, runs the
 * work on the blocking pool and settles the try by the outcome. The environment versions are
 * awaited before a view or a signature, since both may build a summary from them.
 */
#include "release/release_routes.h"

#include "common/json_write.h"
#include "config/project_settings.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/velmora_file.h"
#include "dashboard/access.h"
#include "dashboard/app_state.h"
#include "git/environment.h"
#include "net/blocking.h"
#include "net/json_extract.h"
#include "net/static_assets.h"
#include "release/release_drafting.h"
#include "release/release_service.h"
#include "release/release_signing.h"
#include "release/release_summary.h"
#include "release/release_verification.h"

namespace release {
namespace {

using dashboard::AppState;
using dashboard::PathParams;
using net::OrRefusal;
using net::Refusal;
using net::Request;
using net::Response;

Response json_answer(std::string text) { return Response::json(200, std::move(text)); }

// The shared success shape of create, set runs, sign and reject: the record under "release".
Response release_answer(const storage::Release& r) {
  common::SortedJson j;
  j["release"] = storage::to_json(r);
  return json_answer(common::compact(j));
}

template <class T>
Response answer(const OrRefusal<T>& outcome, Response (*ok)(const T&)) {
  return outcome.ok() ? ok(*outcome) : outcome.error().to_response();
}

// A missing id becomes empty text and is left to the service; load_existing tests the form of an
// id before it goes to storage.
std::string id_of(const net::PathParams& params) { return std::string(params.get("id").value_or("")); }

// Asks the settings on each call and keeps no copy between requests.
std::vector<std::string> requirement_prefixes(const AppState& state) {
  return config::normalize_requirement_prefixes(
      state.settings->load_velmora(state.project_dir).project_settings.requirement_prefixes);
}

// Runs the blocking work of a sign or reject request and settles its password try; a
// work that throws leaves the try counted.
template <class Work>
OrRefusal<storage::Release> settled(const release::PasswordTry& attempt, Work& work) {
  try {
    // The try is settled before the outcome leaves. A storage failure that comes back as a refusal
    // is settled too; only an exception skips that step.
    auto outcome = work();
    settle_attempt(release::password_tries(), attempt, outcome);
    return outcome;
  } catch (...) {
    return release::internal(common::Error(common::exception_text(std::current_exception())));
  }
}

// Sign and reject, for the caller the router admitted: (versions), the password try, then
// the work, which signs for the account as it is then (fresh_signer: the wait for the
// versions may be long).
template <class Input, class Act>
net::Async<Response> close_release(dashboard::Call<net::ObjectJson<Input>>& call, bool with_versions, Act act) {
  // The copied pointer keeps the application state alive across the waits and on the pool thread.
  const std::shared_ptr<AppState> state = call.state;
  release::Versions found;
  // The wait comes before the reservation, so no password try is held while the environment report
  // is made.
  if (with_versions) found = co_await versions(state);
  // Tries are counted per user name. When none can be reserved, the answer is 429 and no password
  // is compared.
  auto reserved = release::password_tries().reserve(call.caller.username);
  if (!reserved.ok()) co_return release::refuse(429, reserved.error()).to_response();
  // The work owns what it uses, because it runs on another thread. It moves the versions out when
  // called, hence mutable, and can run only once.
  auto work = [state, id = id_of(call.params), input = std::move(call.body.value), name = call.caller.username,
               attempt = std::move(reserved).value(), found = std::move(found), act]() mutable {
    auto step = [&]() -> OrRefusal<storage::Release> {
      // An account removed during the wait gets the not-an-approver refusal, for which
      // settle_attempt gives the try back.
      auto signer = fresh_signer(*state->settings, state->state_root, name);
      if (!signer.ok()) return std::move(signer).error();
      return act(*state, *signer, id, input, std::move(found));
    };
    return settled(attempt, step);
  };
  auto outcome = co_await net::on_blocking_pool(std::move(work));
  co_return answer<storage::Release>(outcome, release_answer);
}

}  // namespace

net::Async<release::Versions> versions(std::shared_ptr<AppState> state) {
  std::optional<release::Versions> found;
  // Capturing by reference works because this coroutine stays suspended, with its locals alive,
  // until the job is finished.
  std::function<void()> job = [&] {
    found = release::versions_of(git::collect_cached(state->project_dir, state->state_root, false));
  };
  const bool ok = co_await net::run_blocking(std::move(job));
  // A failed job and one that left no value both give default versions, so callers never see an
  // error from here.
  co_return ok&& found ? std::move(*found) : release::Versions{};
}

OrRefusal<config::User> fresh_signer(config::Settings& settings, const std::filesystem::path& state_root,
                                     std::string_view user) {
  for (auto& u : settings.load_runner_config(state_root).users) {
    // The match is exact, including upper and lower case.
    if (u.username == user) return std::move(u);
  }
  return release::refuse(403, std::string(release::kNotApprover));
}

// The outcome is recognised by its message text, so signing_refusal must use these constants word
// for word. A reworded wrong-password refusal would fall through to the last line and clear the
// count.
void settle_attempt(release::PasswordTries& tries, const release::PasswordTry& attempt,
                    const OrRefusal<storage::Release>& outcome) {
  if (outcome.ok()) return tries.clear(attempt);
  const std::string& message = outcome.error().text();
  // Doing nothing is the penalty: the reserved try stays counted.
  if (message == release::kWrongPassword) return;
  if (message == release::kNotApprover || message == release::kSsoCannotSign) {
    return tries.release(attempt);
  }
  // Reached by refusals such as a changed run list or an overlong comment. sign and reject give
  // those only after signing_refusal has accepted the password.
  tries.clear(attempt);
}

net::Async<Response> api_list_releases(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto list = state->storage->list_releases();
  if (!list.ok()) co_return release::internal(list.error()).to_response();
  // Made an array explicitly, so that a storage without releases answers [] and not null.
  common::SortedJson releases = common::SortedJson::array();
  for (const auto& r : *list) releases.push_back(storage::to_json(r));
  common::SortedJson j;
  j["releases"] = std::move(releases);
  co_return json_answer(common::compact(j));
}

net::Async<Response> api_create_release(dashboard::Call<net::ObjectJson<release::CreateRelease>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto input = std::move(call.body.value);
  const config::User& user = call.caller;
  // The caller's name becomes createdBy, which later bars that account from signing this release.
  co_return answer<storage::Release>(release::create(*state->storage, user.username, input, *state->clock),
                                     release_answer);
}

net::Async<Response> api_release(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  // The wait comes first because the status that decides whether versions are needed is known only
  // once view has loaded the release.
  auto found = co_await versions(state);
  auto id = id_of(call.params);
  auto v = release::view(*state->storage, id, requirement_prefixes(*state), std::move(found), *state->clock);
  if (!v.ok()) co_return v.error().to_response();
  co_return json_answer(release::to_compact(*v));
}

net::Async<Response> api_set_release_runs(dashboard::Call<net::ObjectJson<release::SetRuns>> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = id_of(call.params);
  auto input = std::move(call.body.value);
  const config::User& user = call.caller;
  // The user name goes into the audit event, and sign reads it there to treat everyone who changed
  // the runs as an author.
  co_return answer<storage::Release>(release::set_runs(*state->storage, user.username, id, input.runIds, *state->clock),
                                     release_answer);
}

net::Async<Response> api_sign_release(dashboard::Call<net::ObjectJson<release::SignInput>> call) {
  auto act = [](AppState& s, const config::User& signer, const std::string& id, const release::SignInput& input,
                release::Versions found) {
    return release::sign(*s.storage, signer, id, input, requirement_prefixes(s), std::move(found), *s.clock);
  };
  // close_release holds the call by reference. Awaiting it here keeps this frame, and the call in
  // it, alive until the answer is ready.
  co_return co_await close_release(call, true, act);
}

net::Async<Response> api_reject_release(dashboard::Call<net::ObjectJson<release::RejectInput>> call) {
  // A rejection builds no summary, so the versions are ignored and the false below skips the wait
  // for them.
  auto act = [](AppState& s, const config::User& signer, const std::string& id, const release::RejectInput& input,
                release::Versions) { return release::reject(*s.storage, signer, id, input, *s.clock); };
  co_return co_await close_release(call, false, act);
}

net::Async<Response> api_verify_release(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = id_of(call.params);
  auto v = release::verify(*state->storage, id);
  co_return v.ok() ? json_answer(release::to_compact(*v)) : v.error().to_response();
}

net::Async<Response> api_verify_audit(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  // Covers the log as a whole, so no release id is read.
  auto v = release::verify_audit(*state->storage);
  co_return v.ok() ? json_answer(release::to_compact(*v)) : v.error().to_response();
}

net::Async<Response> api_release_pack(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const std::string id = id_of(call.params);
  // For the id rel-1 the browser saves rel-1-evidence-pack.zip. The header is set only after
  // pack_zip has succeeded.
  const std::string disposition = "attachment; filename=\"" + id + "-evidence-pack.zip\"";
  auto bytes = release::pack_zip(*state->storage, id);
  if (!bytes.ok()) co_return bytes.error().to_response();
  Response r = Response::text(200, std::move(*bytes), "application/zip");
  r.headers.set("Content-Disposition", disposition);
  co_return r;
}

net::Async<Response> api_release_report(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto id = id_of(call.params);
  auto page = release::pack_report(*state->storage, id);
  if (!page.ok()) co_return page.error().to_response();
  Response r = net::express_text(200, std::move(*page));
  // The page opens in the browser, so the policy allows just inline styles and data: images.
  // Scripts, outside files and form posts are blocked, and only pages of the same origin may frame
  // it. A report that came to need more would break until this is widened.
  r.headers.set("Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; "
                "form-action 'none'; frame-ancestors 'self'");
  // Keeps the browser from guessing another content type than the one sent.
  r.headers.set("X-Content-Type-Options", "nosniff");
  co_return r;
}

}  // namespace release
