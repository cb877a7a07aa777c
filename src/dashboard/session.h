// The session check and the session cookies of the running server: tokens/session_token.h
// bound to the instance keystore (its session-signing secret), the session length of the
// instance settings, the TLS setting and the forced-secure switch of the environment.
// The forms without keys are the process's (secrets::keys(), config::STATE_ROOT); the
// servers use those taking the instance's keys and state root.
//
// These live beside the server rather than in auth/ because they reach the keystore and
// the settings, which sit above auth in the layering; they keep the `auth` names that the
// sign-in routes use. Any thread may call them; check_auth locks the users list only for
// the lookup and copy.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/accounts.h"
#include "common/clock.h"
#include "common/guarded.h"
#include "config/settings_fwd.h"
#include "config/user.h"
#include "net/http_types.h"
#include "secrets/keystore.h"
#include "tokens/session_token.h"

namespace dashboard {

using config::User;

using UserList = accounts::UserList;

// OMBRIX_FORCE_SECURE_COOKIE (or its older name) is exactly "1", "yes" or "true"; read at
// the first call and kept for the process.
bool secure_cookies();
// Cookies carry Secure: the server speaks HTTPS, or secure cookies are forced.
bool cookies_are_secure();

// A token for the account, valid for the session length from the clock's time; nothing
// when the expiry cannot be represented or signing fails. Under the process's keys
// (secrets::keys()) and the session length of config::STATE_ROOT in the process's settings.
std::optional<std::string> issue_jwt(std::string_view username, const std::optional<std::string>& stamp,
                                     const common::Clock& clock = common::real_clock());
std::optional<std::string> create_session_jwt(const User& user, const common::Clock& clock = common::real_clock());
// The same under the instance's keys and the session length of its `state_root` in its
// settings.
std::optional<std::string> issue_jwt(const secrets::Keys& keys, config::Settings& settings,
                                     const std::filesystem::path& state_root, std::string_view username,
                                     const std::optional<std::string>& stamp,
                                     const common::Clock& clock = common::real_clock());
std::optional<std::string> create_session_jwt(const secrets::Keys& keys, config::Settings& settings,
                                              const std::filesystem::path& state_root, const User& user,
                                              const common::Clock& clock = common::real_clock());

// A copy of the signed-in account of the request, or nothing (see find_token,
// verify_token and find_session_user for the rules): under the process's keys, or the
// instance's.
std::optional<User> check_auth(const UserList& users, const net::Headers& headers,
                               const common::Clock& clock = common::real_clock());
std::optional<User> check_auth(const secrets::Keys& keys, const UserList& users, const net::Headers& headers,
                               const common::Clock& clock = common::real_clock());

// Set-Cookie texts with the secure decision and the session length in force (that of
// config::STATE_ROOT in the process's settings, or of the instance's `state_root` in its own).
std::string build_cookie(std::string_view name, std::string_view value);
std::string build_cookie(config::Settings& settings, const std::filesystem::path& state_root, std::string_view name,
                         std::string_view value);
std::string build_clear_cookie(std::string_view name);

}  // namespace dashboard
