/*
 * Answers the single sign-on routes, running settings reads, provider calls and saves on the
 * blocking pool and turning their results into replies. A login spans two requests: the start puts
 * its state in a cookie and sends the browser to the provider, and the callback compares that
 * cookie with the returned state, exchanges the code, provisions the account, issues the session
 * token and records the outcome. The token is issued only after the account is saved. Pool tasks
 * write into locals of the waiting coroutine, so those are read only once the wait is over.
 */
#include "signin/oidc_routes.h"

#include <fmt/format.h>

#include <functional>
#include <utility>

#include <algorithm>

#include "accounts/account_changes.h"
#include "common/ascii.h"
#include "common/console.h"
#include "common/js_trim.h"
#include "common/record.h"
#include "common/time_text.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "dashboard/app_state.h"
#include "dashboard/session.h"
#include "net/blocking.h"
#include "net/query.h"
#include "net/same_origin.h"
#include "net/static_assets.h"
#include "net/trusted_proxies.h"
#include "signin/auth_routes.h"
#include "signin/oidc_mapping.h"

template <>
struct common::Decoder<signin::CallbackQuery> {
  static common::Result<signin::CallbackQuery> decode(const common::Json& v, const Context& cx,
                                                      const std::string& path) {
    auto o = common::Object::open(v, "CallbackQuery", cx, path);
    if (!o.ok()) return std::move(o).error();
    signin::CallbackQuery q;
    // Each key is paired with a pointer to its field. All three are optional, so a callback with
    // only "error" decodes, and so does an empty one; the handler decides what a missing value
    // means. A value that fails to decode ends the whole query.
    for (auto [key, member] :
         {std::pair{"code", &signin::CallbackQuery::code}, std::pair{"state", &signin::CallbackQuery::state},
          std::pair{"error", &signin::CallbackQuery::error}}) {
      auto value = o->optional<std::string>(key);
      if (!value.ok()) return std::move(value).error();
      q.*member = std::move(value).value();
    }
    return q;
  }
};

namespace signin {
namespace {

constexpr std::string_view kSsoNotEnabled = "SSO is not enabled.";
constexpr std::string_view kFailureRedirect = "/login?error=sso";
constexpr std::string_view kSuccessRedirect = "/";
constexpr std::string_view kIdTokenCookie = "oidc_id_token";
constexpr std::string_view kStateCookie = "oidc_state";
// A fmt pattern filled at run time. The provider's text goes in as an argument, so braces inside
// it are not read as placeholders.
constexpr std::string_view kIdpReturned = "IdP returned: {}";
constexpr std::string_view kNoCode = "Callback carried no authorization code.";
constexpr std::string_view kStateNotBound = "Login state is not bound to this browser.";
constexpr std::string_view kTaskFailed = "Callback task failed.";
constexpr std::string_view kMintFailed = "Failed to mint session token.";
constexpr std::string_view kLocalAccount =
    "The user name {} belongs to a local account; it cannot sign in through SSO.";
constexpr std::string_view kSubjectMismatch = "The account {} belongs to another identity of the provider.";

using net::Response;

Response redirect(std::string location) {
  Response r;
  // 303 makes the browser fetch the new location with GET.
  r.status = 303;
  r.headers.add("Location", std::move(location));
  return r;
}

Response not_enabled() { return net::express_text(404, std::string(kSsoNotEnabled)); }

std::string_view mode_of(const ::config::RunnerConfig& cfg) { return common::choice_name(cfg.sign_in_mode()); }

// The first test guards the optional: once this returns true, a caller may dereference cfg.oidc.
bool oidc_enabled(const ::config::RunnerConfig& cfg) { return cfg.oidc && cfg.oidc->enabled; }

// The loaded settings, or nothing when the pool task failed.
net::Async<std::optional<::config::RunnerConfig>> load_settings(std::shared_ptr<::config::Settings> settings,
                                                                std::filesystem::path root) {
  std::optional<::config::RunnerConfig> cfg;
  std::function<void()> load = [&] { cfg = settings->load_runner_config(root); };
  if (!co_await net::run_blocking(std::move(load))) co_return std::nullopt;
  co_return cfg;
}

std::string clear_state_cookie() {
  return ::tokens::clear_cookie_text(kStateCookie, ::dashboard::cookies_are_secure());
}

// scheme://host[:port] of an http or https URL, or nothing.
std::optional<std::string> origin_of(std::string_view url) {
  std::string_view scheme;
  if (url.starts_with("https://"))
    scheme = "https://";
  else if (url.starts_with("http://"))
    scheme = "http://";
  else
    return std::nullopt;
  const std::string_view rest = url.substr(scheme.size());
  // The authority ends at the first slash, question mark or hash, so host:8443/cb after the scheme
  // leaves host:8443, port included.
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A URL with user information is turned down whole, so that a name or password never ends up in
  // a redirect. One without a host is turned down too.
  if (authority.empty() || authority.find('@') != std::string_view::npos) return std::nullopt;
  return std::string(scheme) + std::string(authority);
}

// Where the provider sends the browser after its sign-out: forwarded headers count only
// from a trusted proxy and only as "http" or "https"; otherwise the origin of the
// configured redirect URI; without one, plain http on the Host header.
std::string post_logout_uri(const net::Request& request, const ::config::RunnerConfig& cfg) {
  const auto host_header = request.headers.get("host");
  // The host becomes part of a Location header, so a missing value, or one that is not a visible
  // header value, is replaced by "localhost".
  const std::string host = host_header && common::is_visible_header_value(*host_header) ? std::string(*host_header)
                                                                                        : std::string("localhost");
  const auto proto = request.headers.get("x-forwarded-proto");
  if (proto && common::is_visible_header_value(*proto) && net::is_trusted_peer(request.remote_addr)) {
    // A chain of proxies may send a list, of which the first entry counts: "https, http" gives
    // https. The comparison is case-sensitive, so "HTTPS" falls through to the configured redirect
    // URI.
    const std::string_view scheme = ::common::js_trim(proto->substr(0, proto->find(',')));
    if (scheme == "http" || scheme == "https") return std::string(scheme) + "://" + host + "/login";
  }
  if (cfg.oidc) {
    // This origin comes from the settings alone; the Host header plays no part in it.
    if (auto origin = origin_of(::common::js_trim(cfg.oidc->redirect_uri))) return *origin + "/login";
  }
  return "http://" + host + "/login";
}

}  // namespace

bool sso_on(const ::config::RunnerConfig& cfg) { return oidc_enabled(cfg) && mode_of(cfg) != "local"; }

net::Async<Response> api_auth_methods(dashboard::Call<> call) {
  // The coroutine holds its own shared pointer, which keeps the settings and keys alive across its
  // waits.
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto cfg = co_await load_settings(state->settings, state->state_root);
  if (!cfg) co_return net::Refusal::status(500).to_response();
  common::Json j;
  // "local" depends on the mode alone, "sso" also on enabled OIDC settings: mode "local" with OIDC
  // enabled gives true and false.
  j["local"] = mode_of(*cfg) != "sso";
  j["sso"] = sso_on(*cfg);
  co_return Response::json(200, j.dump());
}

net::Async<Response> api_oidc_start(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto cfg = co_await load_settings(state->settings, state->state_root);
  if (!cfg) co_return net::Refusal::status(500).to_response();
  if (!sso_on(*cfg)) co_return not_enabled();
  const ::config::OidcConfig oidc_config = *cfg->oidc;
  std::string login_state;
  // Filled by the pool task; still empty afterwards means that the task never got as far as a
  // result, which is handled like a failed task.
  std::optional<common::Result<std::string>> url;
  std::function<void()> start = [&] { url.emplace(::signin::build_start_url(oidc_config, &login_state)); };
  if (!co_await net::run_blocking(std::move(start)) || !url) co_return redirect(std::string(kFailureRedirect));
  if (!url->ok()) {
    // The detail goes to the console, while the browser learns only that the sign-in failed.
    common::err_line("[oidc] start failed: " + url->error().headline());
    co_return redirect(std::string(kFailureRedirect));
  }
  Response r = redirect(std::move(*url).value());
  // The callback needs this value to match the state in its query. The cookie lasts 600 seconds,
  // the same as the age limit of a pending login.
  r.headers.add("Set-Cookie", ::tokens::cookie_text(kStateCookie, login_state, ::dashboard::cookies_are_secure(),
                                                    kStateCookieMaxAgeSecs));
  co_return r;
}

common::Result<std::optional<std::string>> provision_sso_user(::config::Settings& settings,
                                                              const std::filesystem::path& root,
                                                              const ::signin::OidcIdentity& identity,
                                                              const ::config::OidcConfig& config) {
  namespace mapping = ::signin;
  // The role and projects depend only on the identity and the given configuration, so they are
  // worked out before the lock is taken. Every refusal below returns before the save and so leaves
  // the stored settings as they were.
  const std::string role = mapping::resolve_role(identity.groups, config);
  // No value means that no project map is configured, and an existing account keeps its projects.
  // An empty list means that the map gave none, and outside additive provisioning that empty list
  // replaces them.
  std::optional<std::vector<std::string>> mapped;
  if (config.project_map && !config.project_map->empty()) {
    mapped = mapping::resolve_projects(identity.groups, config);
  }
  const bool additive = config.provisioning == "additive";

  // Held from the fresh read to the save, so that a change made by another writer in between is
  // not overwritten.
  auto lock = settings.config_write();
  ::config::RunnerConfig cfg = settings.load_runner_config(root);
  if (mapped) {
    // Mapped names without a project in the fresh settings are dropped: with projects web and api,
    // a mapping to web and old leaves web.
    std::erase_if(*mapped, [&](const std::string& p) {
      return std::none_of(cfg.projects.begin(), cfg.projects.end(),
                          [&](const ::config::ProjectEntry& e) { return e.name == p; });
    });
  }
  ::config::User* account = nullptr;
  for (::config::User& u : cfg.users) {
    if (u.username == identity.username) {
      account = &u;
      break;
    }
  }
  if (account == nullptr) {
    ::config::User u;
    u.username = identity.username;
    u.role = role;
    u.projects = mapped;
    u.auth_source = "sso";
    u.session_stamp = ::tokens::new_session_stamp();
    u.sso_issuer = identity.issuer;
    u.sso_subject = identity.subject;
    cfg.users.push_back(std::move(u));
    // The pointer is taken after the insertion, because push_back may move the elements and the
    // local account has been moved from.
    account = &cfg.users.back();
  } else if (account->auth_source != "sso") {
    // Going on here would hand a local account to whoever carries the same user name at the
    // provider.
    return common::Error(fmt::format(fmt::runtime(kLocalAccount), identity.username));
  } else {
    // An account bound to a provider identity signs in only as that identity; one made
    // before accounts were bound takes the identity of its next sign-in.
    if ((account->sso_subject && *account->sso_subject != identity.subject) ||
        (account->sso_issuer && *account->sso_issuer != identity.issuer)) {
      return common::Error(fmt::format(fmt::runtime(kSubjectMismatch), identity.username));
    }
    // For a bound account these are the values it already has. For an unbound one this is the
    // moment of binding, after which another subject or issuer is refused.
    account->sso_issuer = identity.issuer;
    account->sso_subject = identity.subject;
    if (additive) {
      // Additive provisioning neither lowers a role nor takes a project away: projects a and b
      // with b and c mapped become a, b and c.
      account->role = mapping::higher_role(account->role, role);
      if (mapped)
        account->projects = mapping::union_projects(account->projects.value_or(std::vector<std::string>{}), *mapped);
    } else {
      // With any other provisioning value the provider's groups decide at each sign-in, so the
      // role can also go down.
      account->role = role;
      if (mapped) account->projects = *mapped;
    }
  }
  // A new account has the stamp made above; an existing one keeps its own, since signing in does
  // not renew it.
  const std::optional<std::string> stamp = account->session_stamp;
  auto saved = settings.save_runner_config(root, cfg);
  // Without a stamp the callback issues no token, so nobody gets a session for an account that was
  // not saved.
  if (!saved.ok()) return common::Error(saved.error().to_string());
  return stamp;
}

void record_last_login(::config::Settings& settings, const std::filesystem::path& root, bool ok,
                       const std::optional<std::string>& subject, const std::optional<std::string>& message) {
  // This takes the write lock itself, so the callback calls it only after provision_sso_user has
  // returned and let go of that lock.
  auto lock = settings.config_write();
  ::config::RunnerConfig cfg = settings.load_runner_config(root);
  // The record is part of the OIDC settings, which may have been removed while the login was under
  // way; then there is nowhere to put it.
  if (!cfg.oidc) return;
  cfg.oidc->last_login =
      ::config::OidcLastLogin{common::time_text::rfc3339_utc(common::real_clock().wall()), ok, subject, message};
  (void)settings.save_runner_config(root, cfg);
}

net::Async<Response> api_oidc_callback(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  auto query = net::TextQuery<CallbackQuery>::from_request(call.request);
  if (!query.ok()) co_return query.error().to_response();
  const CallbackQuery& q = query->value;
  auto cfg = co_await load_settings(state->settings, state->state_root);
  if (!cfg) co_return net::Refusal::status(500).to_response();
  if (!oidc_enabled(*cfg)) co_return not_enabled();
  const std::filesystem::path root = state->state_root;
  const ::config::OidcConfig oidc_config = *cfg->oidc;
  const std::optional<std::string> browser_state =
      ::tokens::cookie_value(call.request.headers.get("cookie"), kStateCookie);

  // The task leaves either a failure or both tokens. The subject is set as soon as the identity is
  // verified, so that a later failure is still recorded with it.
  std::optional<std::string> failure;
  std::optional<std::string> subject;
  std::optional<std::string> token;
  std::optional<std::string> id_token;
  std::function<void()> work = [&] {
    // The provider's error is looked at first, because such an answer may carry no code and would
    // then be reported as a missing code.
    if (q.error) {
      failure = fmt::format(fmt::runtime(kIdpReturned), *q.error);
    } else if (!q.code || !q.state) {
      failure = std::string(kNoCode);
    } else if (!browser_state || *browser_state != *q.state) {
      // The check comes before handle_callback, so a state from another browser neither uses up
      // the pending login nor causes a request to the provider.
      failure = std::string(kStateNotBound);
    }
    if (failure) return record_last_login(*state->settings, root, false, std::nullopt, failure);
    // This takes the pending login out of the store even when a later step fails, so a reload of
    // the callback URL cannot complete the same login again.
    auto identity = ::signin::handle_callback(*state->keys, oidc_config, *q.code, *q.state);
    if (!identity.ok()) {
      failure = identity.error().headline();
      common::err_line("[oidc] callback failed: " + *failure);
      return record_last_login(*state->settings, root, false, std::nullopt, failure);
    }
    subject = identity->subject;
    auto stamp = provision_sso_user(*state->settings, root, *identity, oidc_config);
    if (!stamp.ok()) {
      failure = stamp.error().headline();
      return record_last_login(*state->settings, root, false, subject, failure);
    }
    // The account is saved by now and stays so if no token can be made; the user can then simply
    // start another sign-in.
    token = ::dashboard::issue_jwt(*state->keys, *state->settings, root, identity->username, *stamp);
    if (!token) {
      failure = std::string(kMintFailed);
      return record_last_login(*state->settings, root, false, subject, failure);
    }
    // Kept in a cookie for the logout, which passes it to the provider as the hint of whose
    // session to end.
    id_token = identity->id_token;
    record_last_login(*state->settings, root, true, subject, std::nullopt);
  };
  if (!co_await net::run_blocking(std::move(work))) {
    // Recording blocks on the settings, so it needs a pool task of its own. The subject is left
    // out, since the failed task may have stopped at any step, and the browser gets the same
    // redirect whether or not the record is saved.
    std::function<void()> record = [&] {
      record_last_login(*state->settings, root, false, std::nullopt, std::string(kTaskFailed));
    };
    co_await net::run_blocking(std::move(record));
    co_return redirect(std::string(kFailureRedirect));
  }
  if (failure || !token || !id_token) co_return redirect(std::string(kFailureRedirect));
  Response r = redirect(std::string(kSuccessRedirect));
  r.headers.add("Set-Cookie", ::dashboard::build_cookie(*state->settings, root, ::tokens::kTokenCookie, *token));
  r.headers.add("Set-Cookie", ::dashboard::build_cookie(*state->settings, root, kIdTokenCookie, *id_token));
  // The state has served its purpose once the login is complete, so its cookie goes as the session
  // cookies are set.
  r.headers.add("Set-Cookie", clear_state_cookie());
  co_return r;
}

net::Async<Response> api_oidc_logout(dashboard::Call<> call) {
  std::shared_ptr<dashboard::AppState> state = call.state;
  const std::filesystem::path root = state->state_root;
  std::string target;
  const bool own_page = net::from_own_origin(call.request);
  std::function<void()> work = [&] {
    const ::config::RunnerConfig cfg = state->settings->load_runner_config(root);
    const ::dashboard::UserList users(cfg.users);
    const auto account = ::dashboard::check_auth(*state->keys, users, call.request.headers);
    const auto hint = ::tokens::cookie_value(call.request.headers.get("cookie"), kIdTokenCookie);
    // Set before the early return below, so that a browser without a valid session still ends up
    // on the login page.
    target = post_logout_uri(call.request, cfg);
    // Any site can link here, and over plain HTTP a browser may say nothing of where the
    // link was: without evidence of the dashboard's own page this browser is signed out
    // (its cookies are cleared below), but no other session of the account is ended.
    if (!account || !own_page) return;
    ::accounts::end_sessions(*state->settings, root, *account);
    // The account's sessions have already been ended at this point, so a provider that does not
    // answer cannot keep them alive.
    if (account->auth_source == "sso" && oidc_enabled(cfg)) {
      // The target goes in as the address to return to and is replaced only when a URL comes back;
      // otherwise the login page remains the destination.
      if (auto url = ::signin::build_logout_url(*cfg.oidc, target, hint)) target = std::move(*url);
    }
  };
  const bool ok = co_await net::run_blocking(std::move(work));
  // A task that failed may have left the target empty or half decided, so a fixed login page takes
  // its place.
  if (!ok || target.empty()) target = "http://localhost/login";
  Response r = redirect(std::move(target));
  // Both cookies are cleared on every path, even when no session was found or the task failed.
  r.headers.add("Set-Cookie", ::dashboard::build_clear_cookie(::tokens::kTokenCookie));
  r.headers.add("Set-Cookie", ::dashboard::build_clear_cookie(kIdTokenCookie));
  co_return r;
}

net::Router router(const std::filesystem::path& root, std::shared_ptr<const ::secrets::Keys> keys,
                   std::shared_ptr<::config::Settings> settings, net::Fallback path_fallback,
                   net::Fallback method_fallback) {
  // The routes read only the state root, the keys and the settings of their state.
  auto state = std::make_shared<dashboard::AppState>();
  // The handlers dereference the keys and the settings without a test, so the caller must pass
  // both non-null.
  state->state_root = root;
  state->keys = std::move(keys);
  state->settings = std::move(settings);
  const dashboard::Route rows[] = {{"GET", "/api/auth/methods", api_auth_methods},
                                   {"GET", "/api/auth/oidc/start", api_oidc_start},
                                   {"GET", "/api/auth/oidc/callback", api_oidc_callback},
                                   {"GET", "/api/auth/oidc/logout", api_oidc_logout}};
  net::Router out(path_fallback, method_fallback);
  net::add_rows(out, std::move(state), std::span<const dashboard::Route>(rows), dashboard::dashboard_gate());
  return out;
}

}  // namespace signin
