/*
 * Issues signed session tokens, finds the account behind a request's token and builds the cookie
 * texts. The short forms fill in the process's keys, settings and state root and forward to the
 * explicit forms, which do the work. Signing and checking take the secret through the same helper,
 * and both a token's expiry and the length given to build_cookie's text come from session_secs.
 */
#include "dashboard/session.h"

#include <limits>

#include "common/env.h"
#include "config/runner_config_file.h"
#include "config/settings.h"
#include "config/state_root.h"
#include "net/tls.h"

namespace dashboard {

using config::User;
using tokens::Claims;
using tokens::clear_cookie_text;
using tokens::cookie_text;
using tokens::find_session_user;
using tokens::find_token;
using tokens::sign_token;
using tokens::verify_token;
namespace {

// The view borrows the bytes held by the keys, so it must not outlive them. Its length is passed
// explicitly, so a zero byte does not end the secret.
std::string_view signing_secret(const secrets::Keys& keys) {
  const auto& secret = keys.jwt_secret;
  return {reinterpret_cast<const char*>(secret.data()), secret.size()};
}

std::uint64_t now_secs(const common::Clock& clock) {
  const long long secs = common::time_text::unix_seconds(clock.wall());
  // A clock set before 1970 gives a negative count, which the cast alone would turn into a huge
  // time; -5 becomes 0 instead.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t session_secs(config::Settings& settings, const std::filesystem::path& state_root) {
  // The cast comes before the multiplication so that the product is computed in 64 bits; 30
  // minutes give 1800.
  return static_cast<std::uint64_t>(settings.session_minutes(state_root)) * 60;
}

// The process's state root; the empty path (no settings) while it is unset.
std::filesystem::path process_root() { return config::STATE_ROOT.get().value_or(std::filesystem::path{}); }

}  // namespace

bool secure_cookies() {
  static const bool forced = [] {
    const auto v = common::var("OMBRIX_FORCE_SECURE_COOKIE");
    return v && (*v == "1" || *v == "yes" || *v == "true");
  }();
  return forced;
}

// The TLS state is asked on each call, while the forced switch stays as first read.
bool cookies_are_secure() { return net::ACTIVE.active() || secure_cookies(); }

std::optional<std::string> issue_jwt(std::string_view username, const std::optional<std::string>& stamp,
                                     const common::Clock& clock) {
  return issue_jwt(secrets::keys(), config::settings(), process_root(), username, stamp, clock);
}

std::optional<std::string> create_session_jwt(const User& user, const common::Clock& clock) {
  return create_session_jwt(secrets::keys(), config::settings(), process_root(), user, clock);
}

std::optional<User> check_auth(const UserList& users, const net::Headers& headers, const common::Clock& clock) {
  return check_auth(secrets::keys(), users, headers, clock);
}

std::string build_cookie(std::string_view name, std::string_view value) {
  return build_cookie(config::settings(), process_root(), name, value);
}

std::optional<std::string> issue_jwt(const secrets::Keys& keys, config::Settings& settings,
                                     const std::filesystem::path& state_root, std::string_view username,
                                     const std::optional<std::string>& stamp, const common::Clock& clock) {
  const std::uint64_t now = now_secs(clock);
  const std::uint64_t length = session_secs(settings, state_root);
  // Compares against the room left before adding, because an unsigned sum would wrap round to an
  // expiry in the past. With a length of 1800, the latest time accepted is the maximum minus 1800.
  if (now > std::numeric_limits<std::uint64_t>::max() - length) return std::nullopt;
  return sign_token(Claims{std::string(username), now, now + length, stamp}, signing_secret(keys));
}

std::optional<std::string> create_session_jwt(const secrets::Keys& keys, config::Settings& settings,
                                              const std::filesystem::path& state_root, const User& user,
                                              const common::Clock& clock) {
  // The account's stamp travels in the claims, which find_session_user later receives together
  // with the users list.
  return issue_jwt(keys, settings, state_root, user.username, user.session_stamp, clock);
}

std::optional<User> check_auth(const secrets::Keys& keys, const UserList& users, const net::Headers& headers,
                               const common::Clock& clock) {
  auto token = find_token(headers.get("cookie"), headers.get("authorization"));
  if (!token) return std::nullopt;
  // Verification comes before the lookup, so a token that fails it never takes the users lock.
  auto claims = verify_token(*token, signing_secret(keys), now_secs(clock));
  if (!claims) return std::nullopt;
  // The account is copied inside the callback because the found pointer refers into the list and
  // could dangle once another thread changes it.
  return users.with([&](const std::vector<User>& list) -> std::optional<User> {
    const User* found = find_session_user(list, *claims);
    if (found == nullptr) return std::nullopt;
    return *found;
  });
}

std::string build_cookie(config::Settings& settings, const std::filesystem::path& state_root, std::string_view name,
                         std::string_view value) {
  return cookie_text(name, value, cookies_are_secure(), session_secs(settings, state_root));
}

std::string build_clear_cookie(std::string_view name) { return clear_cookie_text(name, cookies_are_secure()); }

}  // namespace dashboard
